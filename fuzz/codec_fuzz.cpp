// Arbitrary datagrams through the receiver's path: decode, flatten, look up.
#include "common/diag.h"
#include "proto/param.h"

#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static int devnull = open("/dev/null", O_WRONLY);
    kiv_diag_fd = devnull;
    static auto table = std::make_unique<ParamTable>();
    std::vector<char> buf(data, data + size);
    buf.push_back('\0');
    param_decode(buf.data(), static_cast<int>(size));
    memset(table.get(), 0, sizeof *table);
    parse_xml(buf.data(), static_cast<int>(size), table.get());
    if (table->ix < 0 || table->ix > PARAM_MAX_ENTRIES)
        __builtin_trap();
    char small[6], big[PARAM_TEXT_CAP];
    for (const char *k : {"code.value", "status.value", "port.value", "auth.pwd"}) {
        get_value(table.get(), k, small, sizeof small);
        get_value(table.get(), k, big, sizeof big);
    }
    for (int i = 0; i < table->ix; ++i) {
        if (strnlen(table->entries[i].key, PARAM_TEXT_CAP) >= PARAM_TEXT_CAP ||
            strnlen(table->entries[i].value, PARAM_TEXT_CAP) >= PARAM_TEXT_CAP)
            __builtin_trap();
        get_value(table.get(), table->entries[i].key, small, sizeof small);
    }
    return 0;
}
