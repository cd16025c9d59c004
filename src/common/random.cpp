#include "common/random.h"

#include "common/clock.h"

#include <cstdio>

extern "C" uint32_t kiv_random_u32(void) {
    uint32_t number = 0;
    bool have = false;
    if (FILE *f = fopen("/dev/urandom", "r")) {
        have = fread(&number, sizeof number, 1, f) == 1;
        fclose(f);
    }
    if (!have)
        number = static_cast<uint32_t>(kiv_clock.wall_s());
    return number;
}
