// Cipher frames of the command channel.
//
// Both directions run the three DES stages on each block in one sweep with
// schedules of their own; the result is the same as three separate passes
// and the process-wide DES state stays untouched.
#include "crypto/payload_cipher.h"

#include "common/diag.h"
#include "common/settings.h"
#include "crypto/des.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

extern "C" {
// Must stay equal to the cipher_key1..3 defaults of the settings table.
char kivKeys[3][9] = {"1A2B3C4D", "5E6F7A8B", "9C0D1E2F"};
const char *kivDumpPath = nullptr;
}

namespace {

constexpr unsigned char kMagic[4] = {'K', 'i', 'V', 0};
constexpr int kHeader = 6; // sum check, XOR check, 32-bit length

// Largest payload whose frame length still fits an int.
constexpr int kMaxPayload = INT_MAX - kHeader - 7 - 4 - 8;

struct Checks {
    unsigned char sum;
    unsigned char x;
};

// Sum of the bytes at even offsets 2, 4, ... and XOR of those at odd
// offsets 3, 5, ... below end (the length field and the payload).
Checks compute_checks(const unsigned char *frame, size_t end) {
    unsigned sum = 0;
    unsigned char x = 0;
    size_t i = 2;
    for (; i + 1 < end; i += 2) {
        sum += frame[i];
        x ^= frame[i + 1];
    }
    if (i < end)
        sum += frame[i];
    return {static_cast<unsigned char>(sum), x};
}

void dump(const unsigned char *plain, size_t len, int shown_len) {
    const char *path = kivDumpPath;
    if (!path)
        return;
    // The dump holds plain payload: readable by the owner only.
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        kiv_diag("fopen(\"%s\", \"w\") failed!\n", path);
        return;
    }
    ssize_t n;
    do
        n = write(fd, plain, len);
    while (n < 0 && errno == EINTR);
    if (n <= 0)
        kiv_diag("fwrite(kiv_dec_buf, %d, 1, \"%s\") failed!\n", shown_len, path);
    close(fd);
}

// Key schedules of the current keys for both directions, made again only
// when the key slots change (the transport opens every read it receives).
struct Schedules {
    char keys[3][8];
    bool valid = false;
    kiv::des::Schedule enc[3]; // E(k1), D(k2), E(k3)
    kiv::des::Schedule dec[3]; // D(k3), E(k2), D(k1)
};

const kiv::des::Schedule *schedules(bool decrypt) {
    static Schedules cache;
    if (!cache.valid || memcmp(cache.keys[0], kivKeys[0], 8) != 0 ||
        memcmp(cache.keys[1], kivKeys[1], 8) != 0 || memcmp(cache.keys[2], kivKeys[2], 8) != 0) {
        const auto *k1 = reinterpret_cast<const unsigned char *>(kivKeys[0]);
        const auto *k2 = reinterpret_cast<const unsigned char *>(kivKeys[1]);
        const auto *k3 = reinterpret_cast<const unsigned char *>(kivKeys[2]);
        kiv::des::make_schedule(k1, false, cache.enc[0]);
        kiv::des::make_schedule(k2, true, cache.enc[1]);
        kiv::des::make_schedule(k3, false, cache.enc[2]);
        kiv::des::make_schedule(k3, true, cache.dec[0]);
        kiv::des::make_schedule(k2, false, cache.dec[1]);
        kiv::des::make_schedule(k1, true, cache.dec[2]);
        for (int i = 0; i < 3; ++i)
            memcpy(cache.keys[i], kivKeys[i], 8);
        cache.valid = true;
    }
    return decrypt ? cache.dec : cache.enc;
}

bool hex_key(const char *v) {
    if (!v || strlen(v) != 8)
        return false;
    for (const char *p = v; *p; ++p)
        if (!((*p >= '0' && *p <= '9') || (*p >= 'A' && *p <= 'F')))
            return false;
    return true;
}

} // namespace

extern "C" int kiv_encrypt(char **out, int cap, const char *data, int len) {
    if (!out || len < 0 || len > kMaxPayload || (len > 0 && !data) || (cap != 0 && !*out))
        return KIV_CIPHER_BAD_INPUT;
    const int p = (len + kHeader + 7) / 8 * 8;
    const int total = p + 4;
    if (cap != 0 && cap < total)
        return KIV_CIPHER_TOO_SMALL;
    unsigned char *frame;
    if (cap == 0) {
        frame = static_cast<unsigned char *>(malloc(static_cast<size_t>(total)));
        if (!frame)
            return KIV_CIPHER_NO_MEMORY;
    } else {
        frame = reinterpret_cast<unsigned char *>(*out);
    }
    // The plain frame is built where the cipher text goes; memmove because
    // the caller may encrypt its own buffer in place.
    unsigned char *plain = frame + 4;
    if (len > 0)
        memmove(plain + kHeader, data, static_cast<size_t>(len));
    memset(plain + kHeader + len, 0, static_cast<size_t>(p - kHeader - len));
    const uint32_t ul = static_cast<uint32_t>(len);
    plain[2] = static_cast<unsigned char>(ul);
    plain[3] = static_cast<unsigned char>(ul >> 8);
    plain[4] = static_cast<unsigned char>(ul >> 16);
    plain[5] = static_cast<unsigned char>(ul >> 24);
    Checks c = compute_checks(plain, static_cast<size_t>(len + kHeader));
    plain[0] = c.sum;
    plain[1] = c.x;
    memcpy(frame, kMagic, sizeof kMagic);
    dump(plain, static_cast<size_t>(len + kHeader), p);

    const kiv::des::Schedule *s = schedules(false);
    kiv::des::ecb3(s[0], s[1], s[2], plain, plain, static_cast<size_t>(p / 8));
    if (cap == 0)
        *out = reinterpret_cast<char *>(frame);
    return total;
}

extern "C" int kiv_cipher_frame_size(const char *data, int n, long long *size) {
    if (!data || !size || n < 4 + 8)
        return KIV_CIPHER_BAD_INPUT;
    if (memcmp(data, kMagic, sizeof kMagic) != 0)
        return KIV_CIPHER_BAD_MAGIC;
    unsigned char block[8];
    const kiv::des::Schedule *s = schedules(true);
    kiv::des::ecb3(s[0], s[1], s[2], reinterpret_cast<const unsigned char *>(data) + 4, block, 1);
    const uint32_t ul = uint32_t(block[2]) | uint32_t(block[3]) << 8 | uint32_t(block[4]) << 16 |
                        uint32_t(block[5]) << 24;
    const long long len = static_cast<int32_t>(ul);
    *size = len < 0 ? -1 : 4 + (len + kHeader + 7) / 8 * 8;
    return 0;
}

extern "C" int kiv_decrypt(char **out, int cap, const char *data, int n) {
    if (!out || !data || n < 4 + 8 || (cap != 0 && !*out))
        return KIV_CIPHER_BAD_INPUT;
    if (memcmp(data, kMagic, sizeof kMagic) != 0)
        return KIV_CIPHER_BAD_MAGIC;
    const int m = n - 4;
    if (m % 8 != 0)
        return KIV_CIPHER_BAD_BLOCKS;

    // Opened into a work area first: on failure the caller's buffer, which
    // may hold the input itself, is left as it was.
    std::unique_ptr<unsigned char, decltype(&free)> work(
        static_cast<unsigned char *>(malloc(static_cast<size_t>(m))), &free);
    if (!work)
        return KIV_CIPHER_NO_MEMORY;
    unsigned char *plain = work.get();
    const kiv::des::Schedule *s = schedules(true);
    kiv::des::ecb3(s[0], s[1], s[2], reinterpret_cast<const unsigned char *>(data) + 4, plain,
                   static_cast<size_t>(m / 8));

    const uint32_t ul = uint32_t(plain[2]) | uint32_t(plain[3]) << 8 | uint32_t(plain[4]) << 16 |
                        uint32_t(plain[5]) << 24;
    const int len = static_cast<int32_t>(ul);
    if (len < 0 || len > m - kHeader)
        return KIV_CIPHER_BAD_INPUT;
    dump(plain, static_cast<size_t>(len + kHeader), len + kHeader);

    Checks c = compute_checks(plain, static_cast<size_t>(len + kHeader));
    if (c.sum != plain[0])
        return KIV_CIPHER_BAD_SUM;
    if (c.x != plain[1])
        return KIV_CIPHER_BAD_XOR;
    if (cap != 0 && cap < len)
        return KIV_CIPHER_TOO_SMALL;
    char *dst;
    if (cap == 0) {
        // One byte at least, so an empty payload still has an address to free.
        dst = static_cast<char *>(malloc(len > 0 ? static_cast<size_t>(len) : 1));
        if (!dst)
            return KIV_CIPHER_NO_MEMORY;
        *out = dst;
    } else {
        dst = *out;
    }
    if (len > 0)
        memcpy(dst, plain + kHeader, static_cast<size_t>(len));
    return len;
}

extern "C" int kiv_setKey(const char *key1, const char *key2, const char *key3) {
    const char *keys[3] = {key1, key2, key3};
    for (int i = 0; i < 3; ++i)
        if (keys[i])
            strncpy(kivKeys[i], keys[i], 8);
    return 0;
}

extern "C" int kiv_une_file(const char *path) {
    kivDumpPath = path;
    return 0;
}

extern "C" int kiv_keys_from_settings(void) {
    const char *keys[3] = {kiv_setting("cipher_key1"), kiv_setting("cipher_key2"),
                           kiv_setting("cipher_key3")};
    for (const char *k : keys)
        if (!hex_key(k))
            return -1;
    return kiv_setKey(keys[0], keys[1], keys[2]);
}

extern "C" const char *kiv_cipher_strerror(int result) {
    switch (result) {
    case KIV_CIPHER_BAD_MAGIC:
        return "not a cipher frame (no \"KiV\" magic)";
    case KIV_CIPHER_BAD_SUM:
        return "sum check failed (wrong keys or damaged frame)";
    case KIV_CIPHER_BAD_XOR:
        return "XOR check failed (wrong keys or damaged frame)";
    case KIV_CIPHER_BAD_INPUT:
        return "too short or inconsistent (under 12 bytes, or a length field out of range: wrong "
               "keys or damaged frame)";
    case KIV_CIPHER_NO_MEMORY:
        return "out of memory";
    case KIV_CIPHER_TOO_SMALL:
        return "output buffer too small";
    case KIV_CIPHER_BAD_BLOCKS:
        return "frame length after the magic is not a multiple of 8";
    default:
        return result < 0 ? "unknown cipher failure" : "success";
    }
}
