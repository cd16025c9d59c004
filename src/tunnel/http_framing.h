// Where an HTTP answer ends by its own framing, worked out as its bytes
// arrive: Content-Length bytes after the head, the last chunk (and its
// trailer) of a chunked body, or nothing after the head for HEAD, 204 and
// 304. Interim 1xx answers before the final one are skipped. Only parses;
// the caller owns the bytes and reads them.
//
// An answer with neither a length nor chunks, or one whose framing cannot
// be trusted (conflicting lengths, an unknown transfer coding, a malformed
// chunk, 101 Switching Protocols, not HTTP at all), has no end of its own:
// the caller then reads until the server closes or falls silent.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

typedef struct HttpFraming {
    int state;           // internal
    int headRequest;     // the request was HEAD: no body follows any head
    long long pos;       // next byte not yet parsed
    long long msgStart;  // first byte of the head being parsed
    long long remaining; // body or chunk bytes still to come
    long long end;       // length of the complete answer (state done)
} HttpFraming;

// headRequest: non-zero when the answer is to a HEAD request.
void http_framing_init(HttpFraming *f, int headRequest);

// Takes the answer's first len bytes in buf; each call passes the same
// bytes as before and possibly more. Returns 1 once the answer is complete
// (f->end is its length, at most len), 0 while more bytes are needed, -1
// when the answer has no framing of its own (and every later call).
int http_framing_feed(HttpFraming *f, const char *buf, long long len);

// Whether payload holds exactly one HTTP request, whole, with nothing after
// it (its body, if any, given by Content-Length). *isHead tells a HEAD
// request. 0 for anything else: several requests, a chunked or cut request,
// or no HTTP request at all; an answer to such a payload cannot be told
// complete by its framing.
int http_request_single(const char *payload, int len, int *isHead);

#ifdef __cplusplus
}
#endif
