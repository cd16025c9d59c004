// DES on a big-endian core: the probe program is built for big-endian ARM
// with the cross compiler and run under qemu-armeb over the whole vector
// file. Skipped where the compiler or qemu-armeb is missing.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Asks the shell to find the tool; status 0 means it is on the PATH.
bool have(const char *tool) {
    std::string cmd = std::string("command -v ") + tool + " >/dev/null 2>&1";
    return system(cmd.c_str()) == 0;
}

// Turns hex text into a C initialiser: 0A1B becomes {0x0A,0x1B,}. The trailing comma is legal
// there.
std::string c_bytes(const std::string &hex) {
    std::string s = "{";
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        s += "0x" + hex.substr(i, 2) + ",";
    return s + "}";
}

} // namespace

TEST(DesBigEndian, ValidationVectorsOnBigEndianArm) {
    if (!have("arm-linux-gnueabihf-g++") || !have("qemu-armeb"))
        GTEST_SKIP() << "needs arm-linux-gnueabihf-g++ and qemu-armeb";
    const std::string src = KIV_SOURCE_DIR;
    const std::string dir = "/tmp/kiv-des-be-" + std::to_string(getpid());
    ASSERT_EQ(system(("mkdir -p " + dir).c_str()), 0);

    std::ifstream in(src + "/tests/crypto/des_vectors.txt");
    std::ofstream inc(dir + "/kat_vectors.inc");
    std::string line;
    int n = 0;
    inc << "const Kat kKats[] = {\n";
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream s(line);
        std::string section, key, plain, cipher;
        s >> section >> key >> plain >> cipher;
        if (plain.size() > 64)
            continue; // the probe's blocks hold up to 32 bytes
        // The fields follow the order of Kat in the probe. 16 hex digits of key give keys = 1 and
        // 48 give 3; len is in bytes, half the number of digits.
        inc << "{" << c_bytes(key) << "," << key.size() / 16 << "," << c_bytes(plain) << ","
            << c_bytes(cipher) << "," << plain.size() / 2 << "},\n";
        ++n;
    }
    inc << "};\nconst int kKatCount = " << n << ";\n";
    // Flushes the file before the compiler reads it.
    inc.close();
    // An unopened or nearly empty vector file would otherwise let the probe pass with little or
    // nothing checked.
    ASSERT_GT(n, 170);

    std::string exe = dir + "/probe";
    // The probe brings its own _start, memcpy and memset, hence -nostdlib and -ffreestanding. The
    // linker needs -EB as well as the compiler's -mbig-endian.
    std::string build = "arm-linux-gnueabihf-g++ -std=c++20 -O2 -mbig-endian -ffreestanding "
                        "-fno-exceptions -fno-rtti -nostdlib -static -Wl,-EB -I" +
                        src + "/src -I" + dir + " " + src +
                        "/tests/crypto/des_big_endian_probe.cpp " + src +
                        "/src/crypto/des.cpp -o " + exe + " 2>&1";
    ASSERT_EQ(system(build.c_str()), 0) << build;
    int st = system(("qemu-armeb " + exe).c_str());
    ASSERT_TRUE(WIFEXITED(st));
    // An exit status has 8 bits, so a vector number stays distinct from 255 only while fewer than
    // 255 vectors are written.
    EXPECT_EQ(WEXITSTATUS(st), 0) << "0: all pass; 255: not big-endian; else the failing vector";
    system(("rm -rf " + dir).c_str());
}
