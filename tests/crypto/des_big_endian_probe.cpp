// Freestanding program for a big-endian ARM core (no C library there): runs
// the known-answer vectors of the generated kat_vectors.inc through the DES
// interface and exits with 0, or the 1-based number of the first failing
// vector, or 255 when the core is not big-endian after all.
#include "crypto/des.h"

extern "C" void *memcpy(void *d, const void *s, unsigned n) {
    auto *a = static_cast<char *>(d);
    auto *b = static_cast<const char *>(s);
    while (n--)
        *a++ = *b++;
    return d;
}
extern "C" void *memset(void *d, int c, unsigned n) {
    auto *a = static_cast<char *>(d);
    while (n--)
        *a++ = static_cast<char>(c);
    return d;
}

namespace {

struct Kat {
    unsigned char key[24];
    int keys; // 1: DES, 3: three-key triple DES
    unsigned char plain[32], cipher[32];
    int len;
};

#include "kat_vectors.inc" // const Kat kKats[]; const int kKatCount

void pass(int direction, const unsigned char *key, const unsigned char *in, unsigned char *out,
          int len) {
    mode = direction;
    key_init(key);
    limit_src = in + len - 8;
    des_crypt(in, out);
}

bool same(const unsigned char *a, const unsigned char *b, int n) {
    for (int i = 0; i < n; ++i)
        if (a[i] != b[i])
            return false;
    return true;
}

int check() {
    unsigned int probe = 1;
    if (*reinterpret_cast<unsigned char *>(&probe) != 0)
        return 255;
    for (int i = 0; i < kKatCount; ++i) {
        const Kat &k = kKats[i];
        unsigned char a[32], b[32];
        if (k.keys == 1) {
            pass(0, k.key, k.plain, a, k.len);
            pass(1, k.key, k.cipher, b, k.len);
        } else {
            pass(0, k.key, k.plain, a, k.len);
            pass(1, k.key + 8, a, b, k.len);
            pass(0, k.key + 16, b, a, k.len);
            pass(1, k.key + 16, k.cipher, b, k.len);
            unsigned char c[32];
            pass(0, k.key + 8, b, c, k.len);
            pass(1, k.key, c, b, k.len);
        }
        if (!same(a, k.cipher, k.len) || !same(b, k.plain, k.len))
            return i + 1;
    }
    return 0;
}

} // namespace

extern "C" [[noreturn]] void _start() {
    register int r0 asm("r0") = check();
    register int r7 asm("r7") = 1; // exit
    asm volatile("svc 0" ::"r"(r0), "r"(r7));
    __builtin_unreachable();
}
