// Takes a fuzzer's input apart into the small numbers and byte runs a
// target scripts its events with. Reading past the end yields zeros and
// empty runs, so every input is a complete script.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kivfuzz {

struct ByteReader {
    const uint8_t *p;
    size_t n;

    bool empty() const { return n == 0; }
    uint8_t u8() {
        if (!n)
            return 0;
        --n;
        return *p++;
    }
    uint16_t u16() { return static_cast<uint16_t>(u8() | (u8() << 8)); }
    // Up to max bytes, the count taken from the input itself.
    std::string run(size_t max) {
        size_t want = u16();
        if (want > max)
            want = max;
        if (want > n)
            want = n;
        std::string s(reinterpret_cast<const char *>(p), want);
        p += want;
        n -= want;
        return s;
    }
    std::string rest() {
        std::string s(reinterpret_cast<const char *>(p), n);
        p += n;
        n = 0;
        return s;
    }
};

} // namespace kivfuzz
