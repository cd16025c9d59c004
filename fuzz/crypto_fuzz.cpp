// Cipher frames from the wire through kiv_decrypt. The first input byte
// picks how the rest is used:
//   0: the rest is a received frame, opened allocated, into a small buffer
//      and in place;
//   1: the rest is a plain frame (checks, length field, payload), enciphered
//      here with the keys so that the length and check logic is reached;
//   2: the rest is a payload that must survive encrypt then decrypt.
#include "crypto/des.h"
#include "crypto/payload_cipher.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

void check_result(int rc, size_t n) {
    if (rc < -7 || (rc >= 0 && static_cast<size_t>(rc) + 10 > n))
        __builtin_trap();
}

void open_frame(const uint8_t *data, size_t n) {
    // Exactly sized copies so that ASan sees any access past the input.
    std::unique_ptr<char[]> in(new char[n ? n : 1]);
    memcpy(in.get(), data, n);
    char *out = nullptr;
    int rc = kiv_decrypt(&out, 0, in.get(), static_cast<int>(n));
    check_result(rc, n);
    // The length the first block tells is the frame that opened.
    long long size = 0;
    if (rc >= 0 && (kiv_cipher_frame_size(in.get(), static_cast<int>(n), &size) != 0 ||
                    size != 4 + (rc + 6 + 7) / 8 * 8 || size > static_cast<long long>(n)))
        __builtin_trap();
    std::vector<unsigned char> payload;
    if (rc >= 0) {
        payload.assign(out, out + rc);
        free(out);
    }
    // Into a buffer one byte short: refused, untouched (capacity 0 would
    // mean "allocate").
    if (rc > 1) {
        std::unique_ptr<char[]> small(new char[static_cast<size_t>(rc - 1) + 1]);
        memset(small.get(), 0x5a, static_cast<size_t>(rc));
        char *p = small.get();
        if (kiv_decrypt(&p, rc - 1, in.get(), static_cast<int>(n)) != KIV_CIPHER_TOO_SMALL)
            __builtin_trap();
        for (int i = 0; i < rc; ++i)
            if (small[static_cast<size_t>(i)] != 0x5a)
                __builtin_trap();
    }
    // In place, as the transport does.
    char *p = in.get();
    int again = kiv_decrypt(&p, static_cast<int>(n), in.get(), static_cast<int>(n));
    if (again != rc || (rc > 0 && memcmp(in.get(), payload.data(), payload.size()) != 0))
        __builtin_trap();
}

void seal_and_open(const uint8_t *data, size_t n) {
    std::vector<unsigned char> frame(4 + (n + 7) / 8 * 8, 0);
    memcpy(frame.data(), "KiV", 4);
    if (n)
        memcpy(frame.data() + 4, data, n);
    kiv::des::Schedule a, b, c;
    kiv::des::make_schedule(reinterpret_cast<const unsigned char *>(kivKeys[0]), false, a);
    kiv::des::make_schedule(reinterpret_cast<const unsigned char *>(kivKeys[1]), true, b);
    kiv::des::make_schedule(reinterpret_cast<const unsigned char *>(kivKeys[2]), false, c);
    kiv::des::ecb3(a, b, c, frame.data() + 4, frame.data() + 4, (frame.size() - 4) / 8);
    open_frame(frame.data(), frame.size());
}

void round_trip(const uint8_t *data, size_t n) {
    char *frame = nullptr;
    int f = kiv_encrypt(&frame, 0, reinterpret_cast<const char *>(data), static_cast<int>(n));
    if (f != static_cast<int>((n + 6 + 7) / 8 * 8 + 4))
        __builtin_trap();
    char *out = nullptr;
    int rc = kiv_decrypt(&out, 0, frame, f);
    free(frame);
    if (rc != static_cast<int>(n) || memcmp(out, data, n) != 0)
        __builtin_trap();
    free(out);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0 || size > 1 << 16)
        return 0;
    switch (data[0] % 3) {
    case 0:
        open_frame(data + 1, size - 1);
        break;
    case 1:
        seal_and_open(data + 1, size - 1);
        break;
    default:
        round_trip(data + 1, size - 1);
        break;
    }
    return 0;
}
