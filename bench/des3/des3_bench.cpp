// Times kiv_encrypt on the largest CGI answer (460800 bytes) and OpenSSL's
// EVP des-ede3-ecb on the same bytes in the same run, rounds interleaved,
// and prints the throughput ratio (ours / OpenSSL's).
#include "crypto/payload_cipher.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#ifdef KIV_BENCH_OPENSSL
#include <openssl/evp.h>
#endif

namespace {

constexpr int kAnswer = 460800;

double now_ms() {
    using namespace std::chrono;
    return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

} // namespace

int main(int argc, char **argv) {
    int rounds = argc > 1 ? atoi(argv[1]) : 15;
    std::vector<char> payload(kAnswer);
    std::mt19937 rng(1);
    for (auto &c : payload)
        c = static_cast<char>(rng());
    const int frame = (kAnswer + 6 + 7) / 8 * 8 + 4;

    std::vector<double> ours, theirs;
    for (int r = 0; r < rounds; ++r) {
        double t0 = now_ms();
        char *out = nullptr;
        int n = kiv_encrypt(&out, 0, payload.data(), kAnswer);
        double t1 = now_ms();
        if (n != frame) {
            fprintf(stderr, "kiv_encrypt returned %d\n", n);
            return 1;
        }
        free(out);
        ours.push_back(t1 - t0);
#ifdef KIV_BENCH_OPENSSL
        // The same work: the plain frame's P bytes, enciphered into a new buffer.
        std::vector<unsigned char> plain(static_cast<size_t>(frame - 4));
        memcpy(plain.data() + 6, payload.data(), kAnswer);
        double t2 = now_ms();
        unsigned char *o = static_cast<unsigned char *>(malloc(plain.size() + 8));
        EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
        static const unsigned char key[24] = {'1', 'A', '2', 'B', '3', 'C', '4', 'D',
                                              '5', 'E', '6', 'F', '7', 'A', '8', 'B',
                                              '9', 'C', '0', 'D', '1', 'E', '2', 'F'};
        int len = 0;
        if (!ctx || !EVP_EncryptInit_ex(ctx, EVP_des_ede3_ecb(), nullptr, key, nullptr) ||
            !EVP_CIPHER_CTX_set_padding(ctx, 0) ||
            !EVP_EncryptUpdate(ctx, o, &len, plain.data(), static_cast<int>(plain.size()))) {
            fprintf(stderr, "OpenSSL des-ede3-ecb failed\n");
            return 1;
        }
        EVP_CIPHER_CTX_free(ctx);
        double t3 = now_ms();
        free(o);
        theirs.push_back(t3 - t2);
#endif
    }
    std::sort(ours.begin(), ours.end());
    double ms = ours[ours.size() / 2];
    printf("kiv_encrypt: %.2f ms per %d-byte answer (median of %d, best %.2f), %.1f MB/s\n", ms,
           kAnswer, rounds, ours.front(), kAnswer / ms / 1000.0);
#ifdef KIV_BENCH_OPENSSL
    std::sort(theirs.begin(), theirs.end());
    double base = theirs[theirs.size() / 2];
    printf("openssl des-ede3-ecb: %.2f ms (median, best %.2f), %.1f MB/s\n", base, theirs.front(),
           kAnswer / base / 1000.0);
    printf("des3: %.2fx OpenSSL (goal 0.5)\n", base / ms);
#else
    printf("des3: no OpenSSL baseline in this build (goal 0.5)\n");
#endif
    return 0;
}
