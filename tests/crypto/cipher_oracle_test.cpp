// OpenSSL's three-key triple DES in ECB as an independent oracle for the
// cipher frame: what kiv_encrypt puts after the magic must be the plain
// frame enciphered by des-ede3-ecb, and the other way round.
#include "crypto/payload_cipher.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/provider.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

const EVP_CIPHER *des_ede3_ecb() {
    // Triple DES is in OpenSSL 3's default provider; older or trimmed
    // builds may only have it in the legacy one.
    static const EVP_CIPHER *c = [] {
        EVP_CIPHER *f = EVP_CIPHER_fetch(nullptr, "DES-EDE3-ECB", nullptr);
        if (!f && OSSL_PROVIDER_load(nullptr, "legacy"))
            f = EVP_CIPHER_fetch(nullptr, "DES-EDE3-ECB", nullptr);
        return f;
    }();
    return c;
}

Bytes openssl(bool encrypt, const std::string &key24, const unsigned char *in, size_t n) {
    Bytes out(n + 8);
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    int len = 0, fin = 0;
    bool ok = ctx &&
              EVP_CipherInit_ex(ctx, des_ede3_ecb(), nullptr,
                                reinterpret_cast<const unsigned char *>(key24.data()), nullptr,
                                encrypt ? 1 : 0) == 1 &&
              EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
              EVP_CipherUpdate(ctx, out.data(), &len, in, static_cast<int>(n)) == 1 &&
              EVP_CipherFinal_ex(ctx, out.data() + len, &fin) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok)
        return {};
    out.resize(static_cast<size_t>(len + fin));
    return out;
}

// The plain frame as the viewer builds it, written out from the frame
// layout: checks, little-endian length, payload, zero padding.
Bytes plain_frame(const Bytes &payload) {
    size_t l = payload.size();
    Bytes p((l + 6 + 7) / 8 * 8, 0);
    p[2] = static_cast<unsigned char>(l);
    p[3] = static_cast<unsigned char>(l >> 8);
    p[4] = static_cast<unsigned char>(l >> 16);
    p[5] = static_cast<unsigned char>(l >> 24);
    std::copy(payload.begin(), payload.end(), p.begin() + 6);
    unsigned sum = 0;
    unsigned char x = 0;
    for (size_t i = 2; i < l + 6; i += 2)
        sum += p[i];
    for (size_t i = 3; i < l + 6; i += 2)
        x ^= p[i];
    p[0] = static_cast<unsigned char>(sum);
    p[1] = x;
    return p;
}

std::string random_key(std::mt19937 &rng) {
    static const char digits[] = "0123456789ABCDEF";
    std::string k(8, '0');
    for (auto &c : k)
        c = digits[rng() % 16];
    return k;
}

} // namespace

TEST(CipherOracle, AgreesWithOpenSslOnRandomPayloadsAndKeys) {
    ASSERT_NE(des_ede3_ecb(), nullptr) << "OpenSSL offers no DES-EDE3-ECB";
    std::mt19937 rng(20261218);
    for (int len = 0; len <= 2000; ++len) {
        std::string k1 = random_key(rng), k2 = random_key(rng), k3 = random_key(rng);
        kiv_setKey(k1.c_str(), k2.c_str(), k3.c_str());
        Bytes payload(static_cast<size_t>(len));
        for (auto &b : payload)
            b = static_cast<unsigned char>(rng());
        SCOPED_TRACE("length " + std::to_string(len) + " keys " + k1 + "," + k2 + "," + k3);

        char *frame = nullptr;
        int n = kiv_encrypt(&frame, 0, reinterpret_cast<const char *>(payload.data()), len);
        const Bytes expect_plain = plain_frame(payload);
        ASSERT_EQ(n, static_cast<int>(expect_plain.size()) + 4);
        ASSERT_EQ(memcmp(frame, "KiV", 4), 0);
        Bytes opened =
            openssl(false, k1 + k2 + k3, reinterpret_cast<const unsigned char *>(frame) + 4,
                    static_cast<size_t>(n - 4));
        free(frame);
        ASSERT_EQ(opened, expect_plain);

        // A frame sealed by OpenSSL opens to the payload.
        Bytes sealed = openssl(true, k1 + k2 + k3, expect_plain.data(), expect_plain.size());
        std::string wire = std::string("KiV", 4) + std::string(sealed.begin(), sealed.end());
        char *out = nullptr;
        int got = kiv_decrypt(&out, 0, wire.data(), static_cast<int>(wire.size()));
        ASSERT_EQ(got, len);
        EXPECT_EQ(Bytes(out, out + got), payload);
        free(out);
    }
}
