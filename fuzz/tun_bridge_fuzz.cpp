// Arbitrary datagrams against the TUN bridge's packet checks: nothing is
// read past the bytes received, and every packet the checks accept gets
// checksums that verify.
#include "platform/ip_checksum.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // An exact-size copy, so any read past it shows under ASan.
    std::vector<uint8_t> buf(data, data + size);
    uint8_t *p = size ? buf.data() : nullptr;
    int check = kiv_ipv4_tcp_check(p, size);
    if (check < KIV_IP_OK || check >= KIV_IP_CHECK_COUNT)
        abort();
    if (check == KIV_IP_OK) {
        kiv_ipv4_tcp_fill_checksums(p, size);
        if (kiv_ipv4_tcp_checksums_ok(p, size) != 1)
            abort();
    }
    return 0;
}
