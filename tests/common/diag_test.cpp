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
