// Randomness for protocol choices (message shifts, candidate ports).
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Four bytes of /dev/urandom as an unsigned number; the current time in
// seconds when the device cannot be read.
uint32_t kiv_random_u32(void);

#ifdef __cplusplus
}
#endif
