#include "proto/param.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

TEST(Rotate, MatchesDefinitionForEveryByteAndCount) {
    for (int b = 0; b < 256; ++b)
        for (int c = 0; c < 20; ++c) {
            unsigned s = static_cast<unsigned>(c % 8);
            auto r = static_cast<unsigned char>(((b >> s) | (b << (8 - s))) & 0xff);
            auto l = static_cast<unsigned char>(((b << s) | (b >> (8 - s))) & 0xff);
            ASSERT_EQ(rrotate(static_cast<unsigned char>(b), c), r) << b << " " << c;
            ASSERT_EQ(lrotate(static_cast<unsigned char>(b), c), l) << b << " " << c;
        }
}

TEST(Codec, RoundTripForEveryShift) {
    std::string all;
    all += '<';
    for (int b = 1; b < 256; ++b)
        all += static_cast<char>(b);
    for (int s = 0; s <= 7; ++s) {
        std::string buf = all;
        rEncodeBytes(buf.data(), static_cast<int>(buf.size()), s);
        EXPECT_EQ(static_cast<unsigned char>(buf[0]), '<' + s);
        if (s == 0)
            EXPECT_EQ(buf, all);
        else
            EXPECT_NE(buf, all);
        // No non-zero byte becomes zero, so the text length is the message length.
        EXPECT_EQ(strlen(buf.c_str()), buf.size());
        param_decode(buf.data(), static_cast<int>(buf.size()));
        EXPECT_EQ(buf, all) << "shift " << s;
    }
}

TEST(Codec, ShiftThreeGivesQuestionMark) {
    char buf[] = "<param>";
    rEncodeBytes(buf, 7, 3);
    EXPECT_EQ(buf[0], '?');
    lDecodeBytes(buf, 7, buf[0] - 60);
    EXPECT_STREQ(buf, "<param>");
}

TEST(Codec, FirstByteOutsideRangeEmptiesTheBuffer) {
    struct Case {
        unsigned char first;
        bool kept;
    } cases[] = {{0, false}, {59, false}, {60, true},   {63, true},
                 {67, true}, {68, false}, {200, false}, {255, false}};
    for (const auto &c : cases) {
        char buf[] = "Xparam/>";
        buf[0] = static_cast<char>(c.first);
        param_decode(buf, 8);
        if (c.kept)
            EXPECT_EQ(static_cast<unsigned char>(buf[0]), '<') << int(c.first);
        else
            EXPECT_EQ(buf[0], 0) << int(c.first);
    }
    char neg[] = "<abc";
    lDecodeBytes(neg, 4, -1);
    EXPECT_EQ(neg[0], 0);
    char big[] = "<abc";
    lDecodeBytes(big, 4, 8);
    EXPECT_EQ(big[0], 0);
}

TEST(Codec, RandomShiftIsAlwaysOneToSeven) {
    std::set<int> seen;
    for (int i = 0; i < 2000; ++i) {
        int s = choose_random_shiftnum();
        ASSERT_GE(s, 1);
        ASSERT_LE(s, 7);
        seen.insert(s);
    }
    EXPECT_EQ(seen.size(), 7u);
}

TEST(MkParam, EncodesFormattedMessage) {
    char buf[8193];
    int n = mk_param(buf, sizeof buf, "<param><code value=\"%d\" /></param>", 3000);
    const char *plain = "<param><code value=\"3000\" /></param>";
    ASSERT_EQ(n, static_cast<int>(strlen(plain)));
    param_decode(buf, n);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), plain);
}

TEST(MkParam, CutToCapacityMinusOne) {
    char buf[11];
    memset(buf, 'Z', sizeof buf);
    int n = mk_param(buf, 10, "<param><code value=\"%d\" /></param>", 1);
    EXPECT_EQ(n, 9);
    EXPECT_EQ(buf[9], '\0');
    EXPECT_EQ(buf[10], 'Z');
    param_decode(buf, n);
    EXPECT_EQ(std::string(buf, 9), "<param><c");
}

TEST(XmlEscape, EscapesAttributeSpecials) {
    struct Case {
        const char *in;
        const char *out;
    } cases[] = {
        {"Front & \"Back\"", "Front &amp; &quot;Back&quot;"},
        {"<a b='c'>", "&lt;a b=&apos;c&apos;&gt;"},
        {"plain name 1.0", "plain name 1.0"},
        {"", ""},
    };
    for (const auto &c : cases) {
        char buf[128];
        int n = xml_escape_attr(c.in, buf, sizeof buf);
        EXPECT_EQ(n, static_cast<int>(strlen(c.out)));
        EXPECT_STREQ(buf, c.out);
    }
}

TEST(XmlEscape, RefusesWhatDoesNotFit) {
    char buf[8];
    EXPECT_EQ(xml_escape_attr("1234567", buf, sizeof buf), 7);
    EXPECT_EQ(xml_escape_attr("12345678", buf, sizeof buf), -1);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(xml_escape_attr("a&b", buf, 6), -1); // "a&amp;b" needs 8
}

TEST(XmlEscape, EscapedTextParsesBackToTheOriginal) {
    const char *name = "Front & \"Back\" <cam> 'x'";
    char esc[256];
    ASSERT_GT(xml_escape_attr(name, esc, sizeof esc), 0);
    char msg[512];
    snprintf(msg, sizeof msg, "<param><alias value=\"%s\" /></param>", esc);
    ParamTable t{};
    parse_xml(msg, static_cast<int>(strlen(msg)), &t);
    char out[384];
    ASSERT_EQ(get_value(&t, "alias.value", out, sizeof out), 0);
    EXPECT_STREQ(out, name);
    EXPECT_EQ(t.ix, 1);
}
