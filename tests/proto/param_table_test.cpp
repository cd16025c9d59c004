#include "common/diag.h"
#include "proto/param.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <unistd.h>

namespace {

// Parses a copy of text and returns what parse_xml wrote to the log.
struct Parsed {
    std::unique_ptr<ParamTable> table = std::make_unique<ParamTable>();
    std::string log;
};

Parsed parse(const std::string &text) {
    Parsed p;
    memset(p.table.get(), 0, sizeof *p.table);
    FILE *cap = tmpfile();
    kiv_diag_fd = fileno(cap);
    std::string buf = text;
    buf.push_back('\0');
    EXPECT_EQ(parse_xml(buf.data(), static_cast<int>(text.size()), p.table.get()), 0);
    kiv_diag_fd = -1;
    rewind(cap);
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, cap)) > 0)
        p.log.append(chunk, n);
    fclose(cap);
    return p;
}

std::string value(const ParamTable &t, const char *key) {
    char out[PARAM_TEXT_CAP] = "<absent>";
    get_value(&t, key, out, sizeof out);
    return out;
}

} // namespace

TEST(ParseXml, CodeMessageGivesOneEntry) {
    auto p = parse("<param><code value=\"1010\" /></param>");
    ASSERT_EQ(p.table->ix, 1);
    EXPECT_STREQ(p.table->entries[0].key, "code.value");
    EXPECT_STREQ(p.table->entries[0].value, "1010");
    // The root has no attribute: no element line for it, and the first child gets none.
    EXPECT_EQ(p.log, "<param><code value=\"1010\" /></param>\ncode.value=1010\n");
}

TEST(ParseXml, AttributesInOrderAndFirstDuplicateWins) {
    auto p = parse("<param><a x=\"1\" y=\"2\"/><b z=\"3\"/><a x=\"9\"/></param>");
    ASSERT_EQ(p.table->ix, 4);
    EXPECT_STREQ(p.table->entries[0].key, "a.x");
    EXPECT_STREQ(p.table->entries[1].key, "a.y");
    EXPECT_STREQ(p.table->entries[2].key, "b.z");
    EXPECT_STREQ(p.table->entries[3].key, "a.x");
    EXPECT_EQ(value(*p.table, "a.x"), "1");
    EXPECT_EQ(value(*p.table, "b.z"), "3");
    EXPECT_EQ(value(*p.table, "A.x"), "<absent>"); // case-sensitive
    // Element lines for the root (none: no attribute) and following siblings only.
    EXPECT_NE(p.log.find("b z=\"3\"\n"), std::string::npos);
    EXPECT_NE(p.log.find("a x=\"9\"\n"), std::string::npos);
    EXPECT_EQ(p.log.find("a x=\"1\"\n"), std::string::npos);
}

TEST(ParseXml, DepthFirstDocumentOrder) {
    auto p = parse("<r k=\"0\"><a v=\"1\"><b v=\"2\"/><c v=\"3\"/></a><d v=\"4\"/></r>");
    ASSERT_EQ(p.table->ix, 5);
    const char *keys[] = {"r.k", "a.v", "b.v", "c.v", "d.v"};
    for (int i = 0; i < 5; ++i)
        EXPECT_STREQ(p.table->entries[i].key, keys[i]);
    EXPECT_NE(p.log.find("r k=\"0\"\n"), std::string::npos);
    EXPECT_NE(p.log.find("c v=\"3\"\n"), std::string::npos);
    EXPECT_NE(p.log.find("d v=\"4\"\n"), std::string::npos);
}

TEST(ParseXml, NotXmlOrEmptyGivesEmptyTable) {
    for (const char *text : {"", "hello", "\x01\x02\x03", "<", "<<>>", "   "}) {
        auto p = parse(text);
        EXPECT_EQ(p.table->ix, 0) << text;
        EXPECT_EQ(value(*p.table, "code.value"), "<absent>");
    }
}

TEST(ParseXml, EmptiesAStaleTable) {
    auto t = std::make_unique<ParamTable>();
    t->ix = 7;
    char junk[] = "not xml";
    parse_xml(junk, 7, t.get());
    EXPECT_EQ(t->ix, 0);
    t->ix = 3;
    parse_xml(nullptr, 0, t.get()); // null text: the table stays as it is
    EXPECT_EQ(t->ix, 3);
}

TEST(ParseXml, FirstTopLevelElementOnly) {
    auto p =
        parse("<param><code value=\"1\"/></param><param><code value=\"2\"/><x y=\"z\"/></param>");
    ASSERT_EQ(p.table->ix, 1);
    EXPECT_EQ(value(*p.table, "code.value"), "1");
}

TEST(ParseXml, OnlyTheGivenLengthIsParsed) {
    std::string text = "<param><a v=\"1\"/></param><b v=\"2\"/>";
    auto t = std::make_unique<ParamTable>();
    std::string buf = text;
    parse_xml(buf.data(), 17, t.get()); // "<param><a v=\"1\"/>"
    ASSERT_EQ(t->ix, 1);
    EXPECT_STREQ(t->entries[0].key, "a.v");
}

TEST(ParseXml, ReferencesResolved) {
    auto p = parse("<param><n v=\"Front &amp; &quot;Back&quot; &#65;&#x42;\"/></param>");
    EXPECT_EQ(value(*p.table, "n.v"), "Front & \"Back\" AB");
}

TEST(ParseXml, KeepsFirstHundredEntries) {
    std::string text = "<param>";
    for (int i = 0; i < 60; ++i)
        text += "<e a" + std::to_string(i) + "=\"" + std::to_string(i) + "\" b=\"x\"/>";
    text += "</param>";
    auto p = parse(text);
    EXPECT_EQ(p.table->ix, 100);
    EXPECT_STREQ(p.table->entries[99].key, "e.b");
    EXPECT_EQ(value(*p.table, "e.a49"), "49");
    EXPECT_EQ(value(*p.table, "e.a50"), "<absent>");
}

TEST(ParseXml, LongValuesAndKeysAreBounded) {
    std::string longv(500, 'v');
    auto p = parse("<param><e a=\"" + longv + "\"/></param>");
    ASSERT_EQ(p.table->ix, 1);
    EXPECT_EQ(std::string(p.table->entries[0].value), std::string(383, 'v'));

    // Element + attribute name too long for a key: the value still takes a
    // slot, the key stays empty and cannot be looked up.
    std::string elem(200, 'e'), attr(183, 'a');
    auto q = parse("<param><" + elem + " " + attr + "=\"1\"/><k v=\"2\"/></param>");
    ASSERT_EQ(q.table->ix, 2);
    EXPECT_STREQ(q.table->entries[0].key, "");
    EXPECT_EQ(value(*q.table, "k.v"), "2");
    // One shorter fits exactly: 200 + 1 + 182 = 383 characters.
    std::string attr2(182, 'a');
    auto r = parse("<param><" + elem + " " + attr2 + "=\"1\"/></param>");
    EXPECT_EQ(strlen(r.table->entries[0].key), 383u);
}

TEST(ParseXml, UnstorableKeyDoesNotReuseTheSlotsOldKey) {
    // Callers empty a table by setting ix to 0 only; the slot still holds
    // the earlier message's key.
    auto t = std::make_unique<ParamTable>();
    t->ix = 0;
    char first[] = "<param><code value=\"1010\" /></param>";
    parse_xml(first, static_cast<int>(strlen(first)), t.get());
    ASSERT_STREQ(t->entries[0].key, "code.value");

    std::string text =
        "<param><" + std::string(200, 'e') + " " + std::string(183, 'a') + "=\"2050\"/></param>";
    t->ix = 0;
    parse_xml(text.data(), static_cast<int>(text.size()), t.get());
    ASSERT_EQ(t->ix, 1);
    EXPECT_STREQ(t->entries[0].key, "");
    EXPECT_EQ(value(*t, "code.value"), "<absent>");
}

TEST(GetValue, TruncatesAndLeavesBufferOnAbsentKey) {
    auto p = parse("<param><port value=\"1234567890\"/></param>");
    char six[6];
    ASSERT_EQ(get_value(p.table.get(), "port.value", six, sizeof six), 0);
    EXPECT_STREQ(six, "12345");

    char keep[16] = "default";
    EXPECT_EQ(get_value(p.table.get(), "nope.value", keep, sizeof keep), -1);
    EXPECT_STREQ(keep, "default");
}

TEST(ParseXml, CredentialsNeverLogged) {
    auto p = parse("<param><code value=\"1\"/><auth user=\"admin\" pwd=\"s3cret\"/>"
                   "<auth pwd=\"s3cret\"/></param>");
    EXPECT_EQ(p.log.find("s3cret"), std::string::npos) << p.log;
    EXPECT_EQ(p.log.find("admin"), std::string::npos) << p.log;
    EXPECT_NE(p.log.find("auth user=\"\"\n"), std::string::npos) << p.log;
    EXPECT_NE(p.log.find("auth.pwd=\n"), std::string::npos) << p.log;
    // The table itself keeps the values for the code that needs them.
    EXPECT_EQ(value(*p.table, "auth.pwd"), "s3cret");
}

TEST(ParseXml, UrlPasswordsMaskedInLog) {
    auto p = parse("<param><url value=\"/cgi-bin/cmd.cgi?user=admin&amp;pwd=hunter2&amp;x=1\"/>"
                   "<u2 value=\"/a?password=p4ss\"/><u3 value=\"/b?loginuse=a&amp;loginpas=zz9\"/>"
                   "</param>");
    EXPECT_EQ(p.log.find("hunter2"), std::string::npos) << p.log;
    EXPECT_EQ(p.log.find("p4ss"), std::string::npos) << p.log;
    EXPECT_EQ(p.log.find("zz9"), std::string::npos) << p.log;
    EXPECT_NE(p.log.find("url.value=/cgi-bin/cmd.cgi?user=admin&pwd=***&x=1\n"), std::string::npos)
        << p.log;
    EXPECT_EQ(value(*p.table, "url.value"), "/cgi-bin/cmd.cgi?user=admin&pwd=hunter2&x=1");
}

// The message and its values are the sender's text: line ends and other
// control bytes, literal or as references, must not make lines of their
// own (a forged "X-Injected: 1" line) nor reach a terminal raw.
TEST(ParseXml, RemoteTextStaysOneLinePerDiagnostic) {
    auto p = parse("<param>\n<code value=\"1100\" />\r\n"
                   "<url value=\"/a.cgi?x=&#13;&#10;X-Injected: 1&#27;[2J\x01\\\" />"
                   "</param>\n");
    EXPECT_EQ(value(*p.table, "url.value"), "/a.cgi?x=\r\nX-Injected: 1\x1b[2J\x01\\");
    EXPECT_EQ(p.log, "<param>\\n<code value=\"1100\" />\\r\\n"
                     "<url value=\"/a.cgi?x=&#13;&#10;X-Injected: 1&#27;[2J\\x01\\\\\" />"
                     "</param>\\n\n"
                     "url value=\"/a.cgi?x=\\r\\nX-Injected: 1\\x1b[2J\\x01\\\\\"\n"
                     "code.value=1100\n"
                     "url.value=/a.cgi?x=\\r\\nX-Injected: 1\\x1b[2J\\x01\\\\\n");
}

TEST(MaskQuerySecrets, Table) {
    struct Case {
        const char *in, *out;
    } cases[] = {
        {"/a?pwd=1&b=2", "/a?pwd=***&b=2"},
        {"/a?passwd=xx", "/a?passwd=***"},
        {"/a?user=u&PassWord=xx yy", "/a?user=u&PassWord=*** yy"},
        {"/a?pwd=", "/a?pwd="},
        {"/a?mypwdx=1", "/a?mypwdx=***"},
        {"/a?q=pwd=1", "/a?q=pwd=1"},
        {"nothing here", "nothing here"},
        {"http://admin:s3cret@10.0.0.1/a.cgi", "http://admin:***@10.0.0.1/a.cgi"},
        {"<url value=\"rtsp://u:p:q@h:554/x?pwd=1\" />",
         "<url value=\"rtsp://u:***@h:554/x?pwd=***\" />"},
        {"http://u:@h/", "http://u:@h/"},
        {"http://admin@h:80/", "http://admin@h:80/"},
        {"http://h/a?x=u:p@y", "http://h/a?x=u:p@y"},
        {"http://h:80", "http://h:80"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(mask_query_secrets(c.in), c.out) << c.in;
}

TEST(ParseXml, DecodedWireMessage) {
    char buf[256];
    int n = mk_param(buf, sizeof buf, "<param><code value=\"%d\" /><status value=\"%s\" /></param>",
                     3001, "000");
    param_decode(buf, n);
    buf[n] = '\0';
    auto t = std::make_unique<ParamTable>();
    parse_xml(buf, n, t.get());
    char v[8];
    ASSERT_EQ(get_value(t.get(), "status.value", v, sizeof v), 0);
    EXPECT_STREQ(v, "000");
}
