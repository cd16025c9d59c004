// Where an HTTP answer ends by its own framing, and which requests allow
// relying on it.
#include "tunnel/http_framing.h"

#include <gtest/gtest.h>

#include <string>

namespace {

constexpr long long kNeedsMore = -2; // complete bytes given, answer not complete
// The framing gives no end that can be relied on. Both constants are negative, so neither can be
// taken for an offset.
constexpr long long kUnframed = -1;

// Feeds the answer in pieces of `step` bytes; returns the end found,
// kNeedsMore or kUnframed.
long long end_of(const std::string &answer, bool head, size_t step) {
    HttpFraming f;
    http_framing_init(&f, head);
    // Each call passes the answer from its first byte again with a longer length, not just the new
    // bytes. For 43 bytes and a step of 1 the lengths are 1, 2, 3 and so on; min stops the last
    // step at the end of the answer.
    for (size_t n = step;; n += step) {
        long long len = static_cast<long long>(std::min(n, answer.size()));
        // 1 means the end was found and is in f.end, a negative value that the answer has no
        // usable framing, and 0 that more bytes are needed.
        int r = http_framing_feed(&f, answer.data(), len);
        if (r == 1)
            return f.end;
        if (r < 0)
            return kUnframed;
        if (len == static_cast<long long>(answer.size()))
            return kNeedsMore;
    }
}

TEST(HttpFraming, AnswerEnds) {
    // Chunk sizes are hexadecimal, so 1a announces the 26 letters. The first size carries an
    // extension and the last chunk is followed by a trailer line, both of which the parser has to
    // pass over.
    const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                                "5;ext=\"x\"\r\nhello\r\n1a\r\nabcdefghijklmnopqrstuvwxyz\r\n"
                                "0\r\nX-Check: 1\r\n\r\n";
    struct Case {
        const char *name;
        std::string answer;
        bool head;
        long long end; // offset where the answer is complete, or kNeedsMore / kUnframed
    } cases[] = {
        {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhelloEXTRA", false, 43},
        {"length, any case, blanks", "HTTP/1.0 200 OK\r\ncOnTeNt-LeNgTh:\t 3 \r\n\r\nabc", false,
         43},
        {"length not yet all there", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nhello", false,
         kNeedsMore},
        {"zero length", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", false, 38},
        {"equal lengths repeated",
         "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 2, 2\r\n\r\nok", false, 62},
        {"conflicting lengths",
         "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nok", false, kUnframed},
        {"length not a number", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", false, kUnframed},
        {"chunked", chunked, false, static_cast<long long>(chunked.size())},
        {"chunked without its last chunk", chunked.substr(0, chunked.size() - 20), false,
         kNeedsMore},
        {"chunked wins over length",
         "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
         false, 71},
        {"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", false,
         kUnframed},
        {"chunk data overruns its size",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabc\r\n0\r\n\r\n", false,
         kUnframed},
        {"other transfer coding", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\nxx", false,
         kUnframed},
        {"HEAD has no body", "HTTP/1.1 200 OK\r\nContent-Length: 500\r\n\r\n", true, 40},
        {"204", "HTTP/1.1 204 No Content\r\n\r\n", false, 27},
        {"304 despite a length", "HTTP/1.1 304 Not Modified\r\nContent-Length: 7\r\n\r\n", false,
         48},
        {"interim answers skipped",
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\n\r\n"
         "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx",
         false, 91},
        {"switching protocols", "HTTP/1.1 101 Switching Protocols\r\n\r\n", false, kUnframed},
        {"neither length nor chunks", "HTTP/1.1 200 OK\r\nServer: x\r\n\r\nbody", false, kUnframed},
        {"head not complete", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n", false, kNeedsMore},
        {"not HTTP", "partial", false, kNeedsMore},
        {"not an HTTP status line", "RTSP/1.0 200 OK\r\nContent-Length: 1\r\n\r\nx", false,
         kUnframed},
        {"LF-only lines", "HTTP/1.1 200 OK\nContent-Length: 2\n\nok", false, 37},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Whole, and a byte at a time: the end must not depend on how the
        // bytes arrived.
        EXPECT_EQ(end_of(c.answer, c.head, c.answer.size()), c.end);
        // In single steps the parser meets every possible cut, such as one between CR and LF or
        // inside a chunk size, and must ask for more instead of deciding too early.
        EXPECT_EQ(end_of(c.answer, c.head, 1), c.end);
    }
}

TEST(HttpFraming, OverlongHeadIsUnframed) {
    // The head never reaches its empty line, so without a limit on its length the result would be
    // kNeedsMore, and a caller would go on waiting.
    std::string answer = "HTTP/1.1 200 OK\r\nX: " + std::string(70000, 'a');
    EXPECT_EQ(end_of(answer, false, 4096), kUnframed);
}

// A payload qualifies only when it holds exactly one complete request: a body one byte short or a
// second request behind the first gives 0. A chunked request gives 0 even though it is complete,
// while an empty line before the request is accepted.
TEST(HttpFraming, SingleRequest) {
    struct Case {
        std::string payload;
        // head is 1 for a HEAD request, whose answer has no body whatever length it states; this
        // is the flag that http_framing_init takes.
        int single, head;
    } cases[] = {
        {"GET / HTTP/1.1\r\nHost: c\r\n\r\n", 1, 0},
        {"HEAD /x HTTP/1.1\r\n\r\n", 1, 1},
        {"\r\nGET / HTTP/1.1\r\n\r\n", 1, 0},
        {"POST /p HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", 1, 0},
        {"POST /p HTTP/1.1\r\nContent-Length: 3\r\n\r\nab", 0, 0},
        {"GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\n\r\n", 0, 0},
        {"POST /p HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 0, 0},
        {"GET / HTTP/1.1\r\n", 0, 0},
        {"not a request\r\n\r\n", 0, 0},
    };
    for (const Case &c : cases) {
        // Starts at a value the function should not leave behind, so the check below shows that
        // head is set even when the payload is not a single request.
        int head = -1;
        EXPECT_EQ(http_request_single(c.payload.data(), static_cast<int>(c.payload.size()), &head),
                  c.single)
            << c.payload;
        EXPECT_EQ(head, c.head) << c.payload;
    }
}

} // namespace
