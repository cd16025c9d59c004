#include "common/diag.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/wait.h>
#include <unistd.h>

// Lines written by several processes at once into one pipe arrive whole.
TEST(Diag, LinesFromManyProcessesDoNotInterleave) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    constexpr int kProcs = 4, kLines = 200;
    for (int k = 0; k < kProcs; ++k) {
        if (fork() == 0) {
            close(p[0]);
            kiv_diag_fd = p[1];
            std::string pad(300, static_cast<char>('a' + k));
            for (int i = 0; i < kLines; ++i)
                kiv_diag("<%d>%s:%d\n", 100 + k, pad.c_str(), i);
            _exit(0);
        }
    }
    close(p[1]);
    std::string all;
    char buf[65536];
    ssize_t n;
    while ((n = read(p[0], buf, sizeof buf)) > 0)
        all.append(buf, static_cast<size_t>(n));
    close(p[0]);
    while (wait(nullptr) > 0) {
    }
    int lines = 0;
    size_t start = 0;
    for (size_t nl; (nl = all.find('\n', start)) != std::string::npos; start = nl + 1) {
        std::string line = all.substr(start, nl - start);
        ASSERT_EQ(line.substr(0, 2), "<1");
        char c = line[5];
        ASSERT_EQ(line.find_first_not_of(c, 5), 305u) << line;
        ++lines;
    }
    EXPECT_EQ(lines, kProcs * kLines);
}

TEST(Diag, SignalSafeFormatting) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    kiv_diag_fd = p[1];
    kiv_diag_signal_safe("<%d>term:[%d]%d %s\n", 262, 17, -42, "x");
    kiv_diag_fd = -1;
    close(p[1]);
    char buf[128] = {};
    ASSERT_GT(read(p[0], buf, sizeof buf - 1), 0);
    close(p[0]);
    EXPECT_STREQ(buf, "<262>term:[17]-42 x\n");
}

// Remote text in a log line: well-formed UTF-8 stays readable, every other
// byte above 0x7F is shown as a hex escape, as the control bytes are.
TEST(Diag, EscapeKeepsOnlyWellFormedUtf8) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"Caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xb7", "Caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xb7"},
        {"a\r\nb\x1b[2J\\", "a\\r\\nb\\x1b[2J\\\\"},
        {"\xc2\x9b", "\\xc2\\x9b"},                   // a C1 control
        {"\xc0\xaf", "\\xc0\\xaf"},                   // overlong
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"},          // a surrogate
        {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"}, // beyond U+10FFFF
        {"\xf8\x88\x80", "\\xf8\\x88\\x80"},          // no UTF-8 lead byte
        {"\xfe\xbf\xbf\xbf", "\\xfe\\xbf\\xbf\\xbf"},
        {"\xe2\x82", "\\xe2\\x82"}, // cut short
    };
    for (const auto &c : cases)
        EXPECT_EQ(kiv_escape(c.in), c.out) << c.out;
}
