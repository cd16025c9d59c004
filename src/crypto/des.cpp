// DES with 32-bit halves: the S-boxes and P are folded into eight 64-entry
// tables of 32-bit words, E is two rotations of R, and IP/IP^-1 are five
// masked swaps each. Blocks are read and written byte by byte, so the code
// does not depend on the host's byte order or alignment.
#include "crypto/des.h"

#include <array>
#include <cstdint>
#include <cstring>

extern "C" {
int mode = 0;
const unsigned char *limit_src = nullptr;
}

namespace kiv::des {
namespace {

// The standard's tables, positions counted from 1 as printed there.
constexpr uint8_t EPTable[48] = {32, 1,  2,  3,  4,  5,  4,  5,  6,  7,  8,  9,  8,  9,  10, 11,
                                 12, 13, 12, 13, 14, 15, 16, 17, 16, 17, 18, 19, 20, 21, 20, 21,
                                 22, 23, 24, 25, 24, 25, 26, 27, 28, 29, 28, 29, 30, 31, 32, 1};
constexpr uint8_t PFTable[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                                 2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};
constexpr uint8_t SBOX[512] = {
    // S1
    14, 4, 13, 1, 2, 15, 11, 8, 3, 10, 6, 12, 5, 9, 0, 7, 0, 15, 7, 4, 14, 2, 13, 1, 10, 6, 12, 11,
    9, 5, 3, 8, 4, 1, 14, 8, 13, 6, 2, 11, 15, 12, 9, 7, 3, 10, 5, 0, 15, 12, 8, 2, 4, 9, 1, 7, 5,
    11, 3, 14, 10, 0, 6, 13,
    // S2
    15, 1, 8, 14, 6, 11, 3, 4, 9, 7, 2, 13, 12, 0, 5, 10, 3, 13, 4, 7, 15, 2, 8, 14, 12, 0, 1, 10,
    6, 9, 11, 5, 0, 14, 7, 11, 10, 4, 13, 1, 5, 8, 12, 6, 9, 3, 2, 15, 13, 8, 10, 1, 3, 15, 4, 2,
    11, 6, 7, 12, 0, 5, 14, 9,
    // S3
    10, 0, 9, 14, 6, 3, 15, 5, 1, 13, 12, 7, 11, 4, 2, 8, 13, 7, 0, 9, 3, 4, 6, 10, 2, 8, 5, 14, 12,
    11, 15, 1, 13, 6, 4, 9, 8, 15, 3, 0, 11, 1, 2, 12, 5, 10, 14, 7, 1, 10, 13, 0, 6, 9, 8, 7, 4,
    15, 14, 3, 11, 5, 2, 12,
    // S4
    7, 13, 14, 3, 0, 6, 9, 10, 1, 2, 8, 5, 11, 12, 4, 15, 13, 8, 11, 5, 6, 15, 0, 3, 4, 7, 2, 12, 1,
    10, 14, 9, 10, 6, 9, 0, 12, 11, 7, 13, 15, 1, 3, 14, 5, 2, 8, 4, 3, 15, 0, 6, 10, 1, 13, 8, 9,
    4, 5, 11, 12, 7, 2, 14,
    // S5
    2, 12, 4, 1, 7, 10, 11, 6, 8, 5, 3, 15, 13, 0, 14, 9, 14, 11, 2, 12, 4, 7, 13, 1, 5, 0, 15, 10,
    3, 9, 8, 6, 4, 2, 1, 11, 10, 13, 7, 8, 15, 9, 12, 5, 6, 3, 0, 14, 11, 8, 12, 7, 1, 14, 2, 13, 6,
    15, 0, 9, 10, 4, 5, 3,
    // S6
    12, 1, 10, 15, 9, 2, 6, 8, 0, 13, 3, 4, 14, 7, 5, 11, 10, 15, 4, 2, 7, 12, 9, 5, 6, 1, 13, 14,
    0, 11, 3, 8, 9, 14, 15, 5, 2, 8, 12, 3, 7, 0, 4, 10, 1, 13, 11, 6, 4, 3, 2, 12, 9, 5, 15, 10,
    11, 14, 1, 7, 6, 0, 8, 13,
    // S7
    4, 11, 2, 14, 15, 0, 8, 13, 3, 12, 9, 7, 5, 10, 6, 1, 13, 0, 11, 7, 4, 9, 1, 10, 14, 3, 5, 12,
    2, 15, 8, 6, 1, 4, 11, 13, 12, 3, 7, 14, 10, 15, 6, 8, 0, 5, 9, 2, 6, 11, 13, 8, 1, 4, 10, 7, 9,
    5, 0, 15, 14, 2, 3, 12,
    // S8
    13, 2, 8, 4, 6, 15, 11, 1, 10, 9, 3, 14, 5, 0, 12, 7, 1, 15, 13, 8, 10, 3, 7, 4, 12, 5, 6, 11,
    0, 14, 9, 2, 7, 11, 4, 1, 9, 12, 14, 2, 0, 6, 10, 13, 15, 3, 5, 8, 2, 1, 14, 7, 4, 10, 8, 13,
    15, 12, 9, 0, 3, 5, 6, 11};
constexpr uint8_t PCTable1[56] = {57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18,
                                  10, 2,  59, 51, 43, 35, 27, 19, 11, 3,  60, 52, 44, 36,
                                  63, 55, 47, 39, 31, 23, 15, 7,  62, 54, 46, 38, 30, 22,
                                  14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};
constexpr uint8_t PCTable2[48] = {14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10, 23, 19, 12, 4,
                                  26, 8,  16, 7,  27, 20, 13, 2,  41, 52, 31, 37, 47, 55, 30, 40,
                                  51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};
constexpr uint8_t LSTable[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};

// E is what the round below computes with rotations; this keeps the two in
// agreement: group g (1..8) starts at bit 4g-4, cyclically.
constexpr bool expansion_is_rotations() {
    for (int g = 0; g < 8; ++g)
        for (int j = 0; j < 6; ++j)
            if (EPTable[g * 6 + j] != (4 * g + j + 31) % 32 + 1)
                return false;
    return true;
}
static_assert(expansion_is_rotations());

constexpr bool sboxes_are_permutations() {
    for (int row = 0; row < 32; ++row) {
        unsigned seen = 0;
        for (int c = 0; c < 16; ++c)
            seen |= 1u << SBOX[row * 16 + c];
        if (seen != 0xffff)
            return false;
    }
    return true;
}
static_assert(sboxes_are_permutations());

// SP[b][v]: P applied to the 4-bit output of S-box b+1 for the 6-bit input v
// (v's most significant bit is the group's first bit), in its nibble place.
using SpTables = std::array<std::array<uint32_t, 64>, 8>;
constexpr SpTables make_sp() {
    SpTables sp{};
    for (int b = 0; b < 8; ++b)
        for (int v = 0; v < 64; ++v) {
            int row = ((v >> 4) & 2) | (v & 1);
            int col = (v >> 1) & 15;
            uint32_t s = uint32_t(SBOX[b * 64 + row * 16 + col]) << (28 - 4 * b);
            uint32_t p = 0;
            for (int i = 0; i < 32; ++i)
                p |= ((s >> (32 - PFTable[i])) & 1u) << (31 - i);
            sp[b][v] = p;
        }
    return sp;
}
constexpr SpTables SP = make_sp();

inline uint32_t rotr(uint32_t x, int n) {
    return (x >> n) | (x << (32 - n));
}
inline uint32_t rotl(uint32_t x, int n) {
    return (x << n) | (x >> (32 - n));
}

inline uint32_t load_be(const unsigned char *p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}
inline void store_be(unsigned char *p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

// Exchanges the bits of a selected by m << n with the bits of b selected by m.
#define KIV_SWAPMOVE(a, b, n, m)                                                                   \
    do {                                                                                           \
        uint32_t t_ = (((a) >> (n)) ^ (b)) & (m);                                                  \
        (b) ^= t_;                                                                                 \
        (a) ^= t_ << (n);                                                                          \
    } while (0)

inline void initial_perm(uint32_t &l, uint32_t &r) {
    KIV_SWAPMOVE(l, r, 4, 0x0f0f0f0fu);
    KIV_SWAPMOVE(l, r, 16, 0x0000ffffu);
    KIV_SWAPMOVE(r, l, 2, 0x33333333u);
    KIV_SWAPMOVE(r, l, 8, 0x00ff00ffu);
    KIV_SWAPMOVE(l, r, 1, 0x55555555u);
}

inline void final_perm(uint32_t &l, uint32_t &r) {
    KIV_SWAPMOVE(l, r, 1, 0x55555555u);
    KIV_SWAPMOVE(r, l, 8, 0x00ff00ffu);
    KIV_SWAPMOVE(r, l, 2, 0x33333333u);
    KIV_SWAPMOVE(l, r, 16, 0x0000ffffu);
    KIV_SWAPMOVE(l, r, 4, 0x0f0f0f0fu);
}

// f(R, K): groups 1,3,5,7 of E(R) are the bytes of R rotated right by 3,
// groups 2,4,6,8 the bytes of R rotated left by 1; the round key words hold
// the matching 6-bit groups in the same byte places.
inline uint32_t feistel(uint32_t r, uint32_t ka, uint32_t kb) {
    uint32_t a = rotr(r, 3) ^ ka;
    uint32_t b = rotl(r, 1) ^ kb;
    return SP[0][(a >> 24) & 63] ^ SP[2][(a >> 16) & 63] ^ SP[4][(a >> 8) & 63] ^ SP[6][a & 63] ^
           SP[1][(b >> 24) & 63] ^ SP[3][(b >> 16) & 63] ^ SP[5][(b >> 8) & 63] ^ SP[7][b & 63];
}

// Sixteen rounds on (l, r) after IP; leaves the pre-output as (l, r) = (R16, L16).
inline void rounds(const Schedule &s, uint32_t &l, uint32_t &r) {
    const uint32_t *k = s.k;
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i, k += 4) {
        l ^= feistel(r, k[0], k[1]);
        r ^= feistel(l, k[2], k[3]);
    }
    uint32_t t = l;
    l = r;
    r = t;
}

Schedule g_forward, g_backward;

} // namespace

void make_schedule(const unsigned char key[8], bool decrypt, Schedule &s) {
    uint64_t k = 0;
    for (int i = 0; i < 8; ++i)
        k = k << 8 | key[i];
    // Permuted choice 1 into C (28 bits) and D (28 bits).
    uint32_t c = 0, d = 0;
    for (int i = 0; i < 28; ++i) {
        c = c << 1 | uint32_t((k >> (64 - PCTable1[i])) & 1);
        d = d << 1 | uint32_t((k >> (64 - PCTable1[i + 28])) & 1);
    }
    for (int round = 0; round < 16; ++round) {
        for (int n = 0; n < LSTable[round]; ++n) {
            c = ((c << 1) | (c >> 27)) & 0x0fffffffu;
            d = ((d << 1) | (d >> 27)) & 0x0fffffffu;
        }
        uint64_t cd = uint64_t(c) << 28 | d; // bits 1..56 as bits 55..0
        uint64_t rk = 0;                     // round key bits 1..48 as bits 47..0
        for (int i = 0; i < 48; ++i)
            rk = rk << 1 | ((cd >> (56 - PCTable2[i])) & 1);
        uint32_t ka = 0, kb = 0;
        for (int g = 0; g < 8; ++g) {
            uint32_t group = uint32_t(rk >> (42 - 6 * g)) & 63;
            int shift = 24 - 8 * (g / 2);
            if (g % 2 == 0)
                ka |= group << shift;
            else
                kb |= group << shift;
        }
        int slot = decrypt ? 15 - round : round;
        s.k[2 * slot] = ka;
        s.k[2 * slot + 1] = kb;
    }
}

void ecb(const Schedule &s, const unsigned char *src, unsigned char *dst, size_t nblocks) {
    for (size_t i = 0; i < nblocks; ++i, src += 8, dst += 8) {
        uint32_t l = load_be(src), r = load_be(src + 4);
        initial_perm(l, r);
        rounds(s, l, r);
        final_perm(l, r);
        store_be(dst, l);
        store_be(dst + 4, r);
    }
}

void ecb3(const Schedule &a, const Schedule &b, const Schedule &c, const unsigned char *src,
          unsigned char *dst, size_t nblocks) {
    for (size_t i = 0; i < nblocks; ++i, src += 8, dst += 8) {
        uint32_t l = load_be(src), r = load_be(src + 4);
        initial_perm(l, r);
        // IP^-1 followed by IP is the identity, so the stages join directly.
        rounds(a, l, r);
        rounds(b, l, r);
        rounds(c, l, r);
        final_perm(l, r);
        store_be(dst, l);
        store_be(dst + 4, r);
    }
}

} // namespace kiv::des

extern "C" void key_init(const void *key) {
    kiv::des::make_schedule(static_cast<const unsigned char *>(key), false, kiv::des::g_forward);
    kiv::des::make_schedule(static_cast<const unsigned char *>(key), true, kiv::des::g_backward);
}

extern "C" void des_crypt(const void *src, void *dst) {
    const auto *s = static_cast<const unsigned char *>(src);
    auto *d = static_cast<unsigned char *>(dst);
    // Addresses compared as integers: limit_src may belong to another buffer
    // (or be unset), and then exactly one block is processed.
    uintptr_t first = reinterpret_cast<uintptr_t>(s);
    uintptr_t last = reinterpret_cast<uintptr_t>(limit_src);
    size_t nblocks = last > first ? (last - first + 7) / 8 + 1 : 1;
    kiv::des::ecb(mode ? kiv::des::g_backward : kiv::des::g_forward, s, d, nblocks);
}
