#include "common/diag.h"
#include "common/settings.h"
#include "crypto/des.h"
#include "crypto/hex.h"
#include "crypto/payload_cipher.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The keys as the program starts, before any test sets them.
const std::string kBuiltIn[3] = {kivKeys[0], kivKeys[1], kivKeys[2]};

// rc is what the library call returned, a byte count or a negative code; bytes stays empty on
// failure.
struct Frame {
    int rc;
    std::string bytes;
};

Frame encrypt(const std::string &payload) {
    char *out = nullptr;
    // A null pointer with capacity 0 asks the library to allocate the result, which the caller
    // then releases with free.
    int rc = kiv_encrypt(&out, 0, payload.data(), static_cast<int>(payload.size()));
    Frame f{rc, {}};
    // Even an empty payload makes a 12-byte frame, so success is above 0 here. In decrypt an rc of
    // 0 is a success too, the empty payload.
    if (rc > 0) {
        f.bytes.assign(out, static_cast<size_t>(rc));
        free(out);
    }
    return f;
}

Frame decrypt(const std::string &frame) {
    char *out = nullptr;
    int rc = kiv_decrypt(&out, 0, frame.data(), static_cast<int>(frame.size()));
    Frame f{rc, {}};
    if (rc >= 0) {
        f.bytes.assign(out, static_cast<size_t>(rc));
        free(out);
    }
    return f;
}

// Enciphers a hand-made plain frame with the current keys, so that frames
// with wrong checks or length fields can be fed to kiv_decrypt.
std::string seal(std::vector<unsigned char> plain) {
    // The middle schedule runs in the opposite direction to the outer two, the
    // encrypt-decrypt-encrypt order of des-ede3. Only whole blocks are enciphered, so plain must
    // be a multiple of 8 bytes long.
    kiv::des::Schedule a, b, c;
    kiv::des::make_schedule(reinterpret_cast<const unsigned char *>(kivKeys[0]), false, a);
    kiv::des::make_schedule(reinterpret_cast<const unsigned char *>(kivKeys[1]), true, b);
    kiv::des::make_schedule(reinterpret_cast<const unsigned char *>(kivKeys[2]), false, c);
    kiv::des::ecb3(a, b, c, plain.data(), plain.data(), plain.size() / 8);
    // Length 4 takes in the terminating zero of "KiV", which is the fourth magic byte.
    return std::string("KiV", 4) + std::string(plain.begin(), plain.end());
}

// A plain frame with correct checks for the payload and the given length field.
std::vector<unsigned char> plain_frame(const std::string &payload, int32_t length_field,
                                       size_t blocks) {
    // Byte 0 is the sum check, byte 1 the xor check, bytes 2 to 5 the length with its low byte
    // first, and the payload starts at 6. The caller must pass enough blocks for payload size + 6:
    // 10 bytes just fill 2 blocks.
    std::vector<unsigned char> p(blocks * 8, 0);
    uint32_t u = static_cast<uint32_t>(length_field);
    for (int i = 0; i < 4; ++i)
        p[2 + i] = static_cast<unsigned char>(u >> (8 * i));
    memcpy(p.data() + 6, payload.data(), payload.size());
    size_t end = std::min(p.size(), payload.size() + 6);
    // Even offsets go into the sum and odd ones into the xor, length field included. For "hello"
    // the sum is 05 + 68 + 6c + 6f = 148 hex, kept as 48, and the xor is 65 ^ 6c = 09. Starting at
    // 2 keeps the checks out of themselves.
    for (size_t i = 2; i < end; ++i)
        (i % 2 ? p[1] ^= p[i] : p[0] += p[i]);
    return p;
}

class PayloadCipher : public ::testing::Test {
  protected:
    // A test may stop at a failed ASSERT with other keys in place or leave a dump path set, so
    // neither may reach the next test.
    void SetUp() override {
        kiv_setKey(kBuiltIn[0].c_str(), kBuiltIn[1].c_str(), kBuiltIn[2].c_str());
        kiv_une_file(nullptr);
    }
    void TearDown() override { kiv_une_file(nullptr); }
};

} // namespace

TEST_F(PayloadCipher, BuiltInKeysAreTheSettingsDefaults) {
    // Drops values an earlier test may have set, so the defaults are what is compared.
    kiv_settings_reset();
    EXPECT_EQ(kBuiltIn[0], kiv_setting("cipher_key1"));
    EXPECT_EQ(kBuiltIn[1], kiv_setting("cipher_key2"));
    EXPECT_EQ(kBuiltIn[2], kiv_setting("cipher_key3"));
}

TEST_F(PayloadCipher, KnownFrameWithBuiltInKeys) {
    // Made independently with OpenSSL des-ede3 over the plain frame
    // 48 09 05000000 "hello" 0000000000.
    const std::string golden = "4b69560007cc2a3450c1574554c6e2be38ffc7c0";
    Frame f = encrypt("hello");
    ASSERT_EQ(f.rc, 20);
    EXPECT_EQ(to_hex(reinterpret_cast<const unsigned char *>(f.bytes.data()), f.bytes.size()),
              golden);
    // Decrypts the fixed bytes, not the frame just made, so an error shared by both directions
    // cannot cancel out.
    auto raw = from_hex(golden);
    Frame d = decrypt(std::string(raw.begin(), raw.end()));
    EXPECT_EQ(d.rc, 5);
    EXPECT_EQ(d.bytes, "hello");
}

TEST_F(PayloadCipher, FrameSizesAndRoundTrip) {
    struct Case {
        int len, frame;
    } cases[] = {{0, 12}, {1, 12}, {2, 12}, {3, 20}, {10, 20}, {11, 28}, {100, 116}, {4090, 4100}};
    std::mt19937 rng(7);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.len);
        std::string payload(static_cast<size_t>(c.len), '\0');
        for (auto &ch : payload)
            ch = static_cast<char>(rng());
        Frame f = encrypt(payload);
        ASSERT_EQ(f.rc, c.frame);
        EXPECT_EQ(f.bytes.substr(0, 4), std::string("KiV", 4));
        Frame d = decrypt(f.bytes);
        EXPECT_EQ(d.rc, c.len);
        EXPECT_EQ(d.bytes, payload);
        // Its first block alone tells the whole frame's length.
        long long size = 0;
        ASSERT_EQ(kiv_cipher_frame_size(f.bytes.data(), 12, &size), 0);
        EXPECT_EQ(size, c.frame);

        // The same with caller-provided buffers of exactly the needed size.
        std::vector<char> out(static_cast<size_t>(c.frame));
        char *p = out.data();
        ASSERT_EQ(kiv_encrypt(&p, c.frame, payload.data(), c.len), c.frame);
        EXPECT_EQ(std::string(out.begin(), out.end()), f.bytes);
        std::vector<char> back(static_cast<size_t>(std::max(c.len, 1)));
        p = back.data();
        ASSERT_EQ(kiv_decrypt(&p, std::max(c.len, 1), out.data(), c.frame), c.len);
        EXPECT_EQ(std::string(back.data(), static_cast<size_t>(c.len)), payload);
    }
}

// What the first block announces, before the rest has arrived or been checked.
TEST_F(PayloadCipher, FrameSizeFromTheFirstBlock) {
    const std::string payload = "abcdefghij";
    const std::string good = encrypt(payload).bytes;
    std::string bad_magic = good;
    bad_magic[0] = 'k';
    struct Case {
        const char *what;
        std::string frame;
        int rc;
        long long size;
    } cases[] = {
        {"whole frame", good, 0, 20},
        {"more announced than held", seal(plain_frame(payload, 1000, 2)).substr(0, 12), 0, 1012},
        {"negative length field", seal(plain_frame(payload, -1, 2)), 0, -1},
        {"no magic", bad_magic, KIV_CIPHER_BAD_MAGIC, 7},
        {"11 bytes", good.substr(0, 11), KIV_CIPHER_BAD_INPUT, 7},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        long long size = 7;
        EXPECT_EQ(kiv_cipher_frame_size(c.frame.data(), static_cast<int>(c.frame.size()), &size),
                  c.rc);
        EXPECT_EQ(size, c.size);
    }
}

TEST_F(PayloadCipher, WorksInPlace) {
    const std::string payload = "GET /cgi-bin/hi.cgi answer body";
    Frame f = encrypt(payload);
    // Input and output start at the same address. The 31 payload bytes at offset 0 belong at
    // offset 10, behind magic and header, so the source overlaps its own destination.
    std::vector<char> own(f.bytes.size(), '\0');
    memcpy(own.data(), payload.data(), payload.size());
    char *q = own.data();
    ASSERT_EQ(
        kiv_encrypt(&q, static_cast<int>(own.size()), own.data(), static_cast<int>(payload.size())),
        f.rc);
    EXPECT_EQ(std::string(own.begin(), own.end()), f.bytes);

    std::vector<char> buf(f.bytes.begin(), f.bytes.end());
    char *p = buf.data();
    int rc = kiv_decrypt(&p, static_cast<int>(buf.size()), buf.data(), f.rc);
    ASSERT_EQ(rc, static_cast<int>(payload.size()));
    // The caller's buffer is used, not replaced by an allocated one.
    EXPECT_EQ(p, buf.data());
    EXPECT_EQ(std::string(buf.data(), payload.size()), payload);
}

TEST_F(PayloadCipher, FailureCodes) {
    const std::string good = encrypt("0123456789").bytes; // 20 bytes
    std::string bad_magic = good;
    bad_magic[2] = 'v';
    const std::string payload = "abcdefghij";
    // The length-field cases have correct checks, so the length is their only fault. In 2 blocks,
    // 10 + 6 = 16 just fits and 11 + 6 = 17 does not; 0x7fffffff + 6 would overflow an int.
    struct Case {
        const char *what;
        std::string frame;
        int rc;
    } cases[] = {
        {"no magic", bad_magic, KIV_CIPHER_BAD_MAGIC},
        {"4 + 13 bytes", good + std::string(5, 'x'), KIV_CIPHER_BAD_BLOCKS},
        {"empty", "", KIV_CIPHER_BAD_INPUT},
        {"magic only", std::string("KiV", 4), KIV_CIPHER_BAD_INPUT},
        {"11 bytes", good.substr(0, 11), KIV_CIPHER_BAD_INPUT},
        {"sum check",
         [&] {
             // Only the stored sum is altered; payload, length and xor check still agree.
             auto p = plain_frame(payload, 10, 2);
             p[0] ^= 0x40;
             return seal(p);
         }(),
         KIV_CIPHER_BAD_SUM},
        {"xor check",
         [&] {
             auto p = plain_frame(payload, 10, 2);
             p[1] ^= 0x01;
             return seal(p);
         }(),
         KIV_CIPHER_BAD_XOR},
        {"negative length field", seal(plain_frame(payload, -1, 2)), KIV_CIPHER_BAD_INPUT},
        {"length field past the frame", seal(plain_frame(payload, 11, 2)), KIV_CIPHER_BAD_INPUT},
        {"huge length field", seal(plain_frame(payload, 0x7fffffff, 2)), KIV_CIPHER_BAD_INPUT},
        {"length field at the end", seal(plain_frame(payload, 10, 2)), 10},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // An exactly sized heap copy, so that ASan sees any read past the input.
        std::unique_ptr<char[]> in(new char[c.frame.size() + 1]);
        memcpy(in.get(), c.frame.data(), c.frame.size());
        char *out = nullptr;
        int rc = kiv_decrypt(&out, 0, in.get(), static_cast<int>(c.frame.size()));
        EXPECT_EQ(rc, c.rc);
        // A failed call must leave the pointer null, so its caller has nothing to release.
        if (rc >= 0)
            free(out);
        else
            EXPECT_EQ(out, nullptr);
    }
    char *out = nullptr;
    // 20 is a possible frame size, so the null input alone is at fault.
    EXPECT_EQ(kiv_decrypt(&out, 0, nullptr, 20), KIV_CIPHER_BAD_INPUT);
    EXPECT_EQ(kiv_encrypt(&out, 0, "x", -1), KIV_CIPHER_BAD_INPUT);
    EXPECT_EQ(kiv_encrypt(nullptr, 0, "x", 1), KIV_CIPHER_BAD_INPUT);
    EXPECT_EQ(out, nullptr);
}

TEST_F(PayloadCipher, SmallCapacityRefusedAndNothingWritten) {
    const std::string payload(40, 'p');
    Frame f = encrypt(payload); // 52 bytes
    std::vector<char> buf(64, '#');
    char *p = buf.data();
    // 40 + 6 is padded to 48, plus 4 makes 52, so 51 is one short, as 39 is for the payload. The
    // buffer really has 64 bytes, so a stray write would show among the '#' characters.
    EXPECT_EQ(kiv_encrypt(&p, 51, payload.data(), 40), KIV_CIPHER_TOO_SMALL);
    EXPECT_EQ(kiv_decrypt(&p, 39, f.bytes.data(), f.rc), KIV_CIPHER_TOO_SMALL);
    EXPECT_EQ(std::string(buf.begin(), buf.end()), std::string(64, '#'));
    // In place, a refused frame stays as it was.
    std::vector<char> inplace(f.bytes.begin(), f.bytes.end());
    p = inplace.data();
    // The payload length is itself enciphered, so it must be recovered and compared with the
    // capacity before anything overwrites the input.
    EXPECT_EQ(kiv_decrypt(&p, 39, inplace.data(), f.rc), KIV_CIPHER_TOO_SMALL);
    EXPECT_EQ(std::string(inplace.begin(), inplace.end()), f.bytes);
}

TEST_F(PayloadCipher, TamperingDetected) {
    std::string payload(37, '\0');
    std::mt19937 rng(11);
    for (auto &ch : payload)
        ch = static_cast<char>(rng());
    // One changed payload byte in the plain frame is always caught by the
    // check of its parity class.
    for (size_t i = 0; i < payload.size(); ++i) {
        auto p = plain_frame(payload, 37, 6);
        // The mask is 1 to 255, never 0, so the byte really changes.
        p[6 + i] ^= static_cast<unsigned char>(1 + rng() % 255);
        // Payload byte 0 sits at offset 6, which is even, so the sum catches it; byte 1 at offset
        // 7 falls to the xor.
        EXPECT_EQ(decrypt(seal(p)).rc, (6 + i) % 2 ? KIV_CIPHER_BAD_XOR : KIV_CIPHER_BAD_SUM) << i;
    }
    // A changed cipher byte garbles its whole block.
    const std::string frame = encrypt(payload).bytes;
    // Starts behind the magic, whose damage has its own code.
    for (size_t i = 4; i < frame.size(); ++i) {
        std::string t = frame;
        t[i] ^= 0x20;
        int rc = decrypt(t).rc;
        // The garbled block may hold the checks, the length or payload, so which code results is
        // not fixed.
        EXPECT_TRUE(rc == KIV_CIPHER_BAD_SUM || rc == KIV_CIPHER_BAD_XOR ||
                    rc == KIV_CIPHER_BAD_INPUT)
            << "byte " << i << " gave " << rc;
    }
}

TEST_F(PayloadCipher, KeysSelectTheCipher) {
    const std::string payload = "status=ok";
    Frame f = encrypt(payload);
    // At most 8 characters are taken, and the slot stays terminated.
    kiv_setKey("0123456789ABCDEF", "5E6F7A8B", "9C0D1E2F");
    EXPECT_STREQ(kivKeys[0], "01234567");
    // Only the sign is tested, since the failing check depends on what the wrong keys produce.
    EXPECT_LT(decrypt(f.bytes).rc, 0);
    Frame g = encrypt(payload);
    EXPECT_NE(g.bytes, f.bytes);
    EXPECT_EQ(decrypt(g.bytes).bytes, payload);

    // Configured keys: the settings are copied in, a bad one changes nothing.
    kiv_settings_reset();
    ASSERT_EQ(kiv_setting_set("cipher_key2", "00000000", nullptr, 0), 0);
    EXPECT_EQ(kiv_keys_from_settings(), 0);
    EXPECT_STREQ(kivKeys[0], kBuiltIn[0].c_str());
    EXPECT_STREQ(kivKeys[1], "00000000");
    kiv_settings_reset();
    EXPECT_EQ(kiv_keys_from_settings(), 0);
    // Equal bytes show that all three keys are back, and that a frame depends on nothing but keys
    // and payload.
    EXPECT_EQ(encrypt(payload).bytes, f.bytes);
}

TEST_F(PayloadCipher, DumpHoldsThePlainFrameOwnerOnly) {
    std::string path = "/tmp/kiv-dump-" + std::to_string(getpid());
    // A leftover file would keep its old mode, as a creation mode applies only to new files.
    unlink(path.c_str());
    // With no umask, the 0600 checked below must come from the library itself.
    mode_t old = umask(0);
    kiv_une_file(path.c_str());
    const std::string payload = "secret answer";
    Frame f = encrypt(payload);
    umask(old);
    auto read_dump = [&] {
        std::string s;
        FILE *fp = fopen(path.c_str(), "rb");
        if (!fp)
            return s;
        char b[256];
        size_t n;
        while ((n = fread(b, 1, sizeof b, fp)) > 0)
            s.append(b, n);
        fclose(fp);
        return s;
    };
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string d = read_dump();
    // The dump has neither magic nor padding: 13 + 6 = 19 bytes.
    ASSERT_EQ(d.size(), payload.size() + 6);
    EXPECT_EQ(d.substr(6), payload);
    EXPECT_EQ(static_cast<unsigned char>(d[2]), payload.size());

    // Decryption rewrites it from the start: a shorter payload leaves no tail.
    Frame small = encrypt("ab");
    ASSERT_EQ(decrypt(small.bytes).rc, 2);
    EXPECT_EQ(read_dump().size(), 8u);
    unlink(path.c_str());

    // An unwritable dump is reported and the result stands.
    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    // The diagnostics descriptor is pointed at a pipe to catch the message, and put back before
    // anything can fail and leave it there.
    int saved = kiv_diag_fd;
    kiv_diag_fd = pipefd[1];
    kiv_une_file("/nonexistent-dir/dump");
    Frame again = encrypt(payload);
    kiv_diag_fd = saved;
    // With the write end closed, the read below returns 0 instead of blocking if no message was
    // written.
    close(pipefd[1]);
    char msg[256] = {};
    ssize_t n = read(pipefd[0], msg, sizeof msg - 1);
    close(pipefd[0]);
    EXPECT_EQ(again.bytes, f.bytes);
    ASSERT_GT(n, 0);
    EXPECT_STREQ(msg, "fopen(\"/nonexistent-dir/dump\", \"w\") failed!\n");
}
