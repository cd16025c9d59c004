// DES block cipher (FIPS PUB 46-3) in electronic-codebook passes.
//
// The C interface keeps one key schedule, one direction and one block limit
// per process, so a set-up and its pass must not interleave with another use:
//   mode = 0 (encrypt) or 1 (decrypt); key_init(key);
//   limit_src = src + n - 8; des_crypt(src, dst);
// The parity bit of each key byte is ignored; a key given as text is used as
// its first 8 character codes.
#pragma once

#ifdef __cplusplus
#include <cstddef>
#include <cstdint>
extern "C" {
#endif

// Direction of the next pass: 0 encrypt, 1 decrypt.
extern int mode;
// Start of the last 8-byte block of the next pass's input.
extern const unsigned char *limit_src;

// Computes the 16 round keys of an 8-byte key.
void key_init(const void *key);
// Enciphers (per mode) the block at src into dst, then the next block, up to
// and including the block that starts at or after limit_src. At least one
// block is processed.
void des_crypt(const void *src, void *dst);

#ifdef __cplusplus
}

namespace kiv::des {

// Round keys of one key, in the order a direction uses them.
struct Schedule {
    uint32_t k[32]; // two words per round
};

// Builds the schedule for encryption (decrypt = false) or decryption.
void make_schedule(const unsigned char key[8], bool decrypt, Schedule &s);

// n whole blocks, each on its own; src and dst may be the same buffer.
void ecb(const Schedule &s, const unsigned char *src, unsigned char *dst, size_t nblocks);

// Triple DES with three schedules applied in turn to each block (the caller
// chooses encrypt-decrypt-encrypt or its inverse when making them); src and
// dst may be the same buffer.
void ecb3(const Schedule &a, const Schedule &b, const Schedule &c, const unsigned char *src,
          unsigned char *dst, size_t nblocks);

} // namespace kiv::des
#endif
