/*
 * Runs the DES code against the vector file and against hand-made blocks. The process-wide
 * interface is driven by pass, which sets mode, loads the key, sets limit_src and then calls
 * des_crypt; the schedule interface is driven through make_schedule and ecb3. Single DES vectors
 * take one pass each way, and triple DES vectors take three chained passes whose result the joined
 * call must match. The last test sets its own limits to pin down where a pass ends.
 */
#include "crypto/des.h"
#include "crypto/hex.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>

namespace {

struct Vector {
    std::string section, key, plain, cipher;
};

// A file that cannot be opened gives an empty list, not an error; the counts at the end of the
// tests catch that.
std::vector<Vector> load_vectors() {
    std::ifstream in(std::string(KIV_SOURCE_DIR) + "/tests/crypto/des_vectors.txt");
    std::vector<Vector> v;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream s(line);
        Vector x;
        s >> x.section >> x.key >> x.plain >> x.cipher;
        v.push_back(x);
    }
    return v;
}

// One pass through the process-wide interface, as the cipher's callers make it.
std::vector<unsigned char> pass(int direction, const unsigned char *key,
                                const std::vector<unsigned char> &in) {
    std::vector<unsigned char> out(in.size());
    mode = direction;
    key_init(key);
    // Points at the last block, so 24 bytes give an offset of 16 and three blocks. The input must
    // hold at least one block, in whole blocks of 8.
    limit_src = in.data() + in.size() - 8;
    des_crypt(in.data(), out.data());
    return out;
}

// Flips the lowest bit of each key byte, the parity bit, in a copy of the key.
std::vector<unsigned char> without_parity(std::vector<unsigned char> key) {
    for (auto &b : key)
        b ^= 1;
    return key;
}

} // namespace

TEST(Des, KnownAnswerVectors) {
    auto vectors = load_vectors();
    size_t single = 0;
    for (const auto &v : vectors) {
        if (v.section == "tdes3")
            continue;
        ++single;
        auto key = from_hex(v.key), plain = from_hex(v.plain), cipher = from_hex(v.cipher);
        SCOPED_TRACE(v.section + " " + v.key + " " + v.plain);
        EXPECT_EQ(to_hex(pass(0, key.data(), plain)), v.cipher);
        EXPECT_EQ(to_hex(pass(1, key.data(), cipher)), v.plain);
        // The parity bits take no part.
        EXPECT_EQ(to_hex(pass(0, without_parity(key).data(), plain)), v.cipher);
    }
    // vartext 64, varkey 56, permop 32, subtab 19: the whole validation set.
    EXPECT_EQ(single, 171u);
}

TEST(Des, TripleDesVectorsThreePassesAndJoined) {
    size_t n = 0;
    for (const auto &v : load_vectors()) {
        if (v.section != "tdes3")
            continue;
        ++n;
        SCOPED_TRACE(v.key);
        auto key = from_hex(v.key), plain = from_hex(v.plain);
        const unsigned char *k1 = key.data(), *k2 = k1 + 8, *k3 = k1 + 16;
        // Reads from the inside out: encrypt with k1, decrypt with k2, encrypt with k3. The way
        // back below reverses both the key order and the directions.
        auto c = pass(0, k3, pass(1, k2, pass(0, k1, plain)));
        EXPECT_EQ(to_hex(c), v.cipher);
        EXPECT_EQ(to_hex(pass(1, k1, pass(0, k2, pass(1, k3, c)))), v.plain);

        kiv::des::Schedule a, b, s3;
        kiv::des::make_schedule(k1, false, a);
        // true makes a decrypting schedule, needed for the middle step.
        kiv::des::make_schedule(k2, true, b);
        kiv::des::make_schedule(k3, false, s3);
        std::vector<unsigned char> joined = plain;
        // Works in place, source and target being the same buffer; the last argument counts
        // blocks, not bytes.
        kiv::des::ecb3(a, b, s3, joined.data(), joined.data(), joined.size() / 8);
        EXPECT_EQ(to_hex(joined), v.cipher);
    }
    EXPECT_EQ(n, 7u);
}

TEST(Des, PassStopsAtTheBlockAtOrAfterTheLimit) {
    const unsigned char key[8] = {'1', 'A', '2', 'B', '3', 'C', '4', 'D'};
    unsigned char in[32];
    for (int i = 0; i < 24; ++i)
        in[i] = static_cast<unsigned char>(i % 8 * 17); // three equal blocks
    // A fourth, different block that no case may reach.
    memset(in + 24, 0x5a, 8);

    struct Case {
        int limit_offset; // limit_src relative to the source; -1: unset
        int blocks;
    } cases[] = {{16, 3}, {0, 1}, {-1, 1}, {9, 3}, {8, 2}, {1, 2}};
    // A pass handles a block first and then stops if that block began at or after the limit. With
    // limit 9 the blocks at 0 and 8 lie before it and the one at 16 ends the pass, so 3 are done;
    // a null limit ends it after 1.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.limit_offset);
        unsigned char out[40];
        // The fill shows where writing ended: bytes after the last expected block must still be
        // 0xee.
        memset(out, 0xee, sizeof out);
        mode = 0;
        key_init(key);
        limit_src = c.limit_offset < 0 ? nullptr : in + c.limit_offset;
        des_crypt(in, out);
        for (int b = 1; b < c.blocks; ++b) // each block on its own
            EXPECT_EQ(memcmp(out, out + 8 * b, 8), 0);
        // Shows that the block was enciphered and not just copied.
        EXPECT_NE(memcmp(out, in, 8), 0);
        for (int i = 8 * c.blocks; i < 40; ++i)
            ASSERT_EQ(out[i], 0xee) << "wrote past the last block at " << i;
    }
}
