#include "proto/param.h"

#include "common/random.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>

extern "C" unsigned char choose_random_shiftnum(void) {
    return static_cast<unsigned char>(kiv_random_u32() % 7u + 1u);
}

extern "C" unsigned char rrotate(unsigned char byte, int count) {
    unsigned c = static_cast<unsigned>(count) & 7u;
    return static_cast<unsigned char>((byte >> c) | (byte << ((8u - c) & 7u)));
}

extern "C" unsigned char lrotate(unsigned char byte, int count) {
    unsigned c = static_cast<unsigned>(count) & 7u;
    return static_cast<unsigned char>((byte << c) | (byte >> ((8u - c) & 7u)));
}

extern "C" void rEncodeBytes(char *buf, int len, int shift) {
    if (!buf || len <= 0)
        return;
    auto *b = reinterpret_cast<unsigned char *>(buf);
    b[0] = static_cast<unsigned char>(b[0] + shift);
    for (int i = 1; i < len; ++i)
        b[i] = rrotate(b[i], shift);
}

extern "C" void lDecodeBytes(char *buf, int len, int shift) {
    if (!buf || len <= 0)
        return;
    auto *b = reinterpret_cast<unsigned char *>(buf);
    if (shift < 0 || shift > 7) {
        b[0] = 0;
        return;
    }
    b[0] = static_cast<unsigned char>(b[0] - shift);
    for (int i = 1; i < len; ++i)
        b[i] = lrotate(b[i], shift);
}

extern "C" void param_decode(char *buf, int len) {
    if (!buf || len <= 0)
        return;
    lDecodeBytes(buf, len, static_cast<unsigned char>(buf[0]) - '<');
}

extern "C" int mk_param(char *buf, int cap, const char *fmt, ...) {
    if (!buf || cap <= 0)
        return 0;
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, static_cast<size_t>(cap), fmt, ap);
    va_end(ap);
    if (n < 0) {
        buf[0] = '\0';
        return 0;
    }
    if (n > cap - 1)
        n = cap - 1;
    rEncodeBytes(buf, n, choose_random_shiftnum());
    return n;
}

extern "C" int xml_escape_attr(const char *in, char *dst, size_t cap) {
    if (!dst || cap == 0)
        return -1;
    size_t o = 0;
    for (const char *p = in ? in : ""; *p; ++p) {
        const char *rep = nullptr;
        switch (*p) {
        case '&':
            rep = "&amp;";
            break;
        case '<':
            rep = "&lt;";
            break;
        case '>':
            rep = "&gt;";
            break;
        case '"':
            rep = "&quot;";
            break;
        case '\'':
            rep = "&apos;";
            break;
        default:
            break;
        }
        size_t need = rep ? __builtin_strlen(rep) : 1;
        if (o + need >= cap) {
            dst[0] = '\0';
            return -1;
        }
        if (rep) {
            for (const char *r = rep; *r; ++r)
                dst[o++] = *r;
        } else {
            dst[o++] = *p;
        }
    }
    dst[o] = '\0';
    return static_cast<int>(o);
}
