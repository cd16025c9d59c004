// The CGI request built from a control message's url and auth (and the
// stored credentials), sent to a local web server that answers with
// fuzzer-chosen bytes, and the answer relayed behind its frame header.
//
// Input: byte 0: bit 0 enciphered answers; then length-prefixed runs: the
// url, the auth text, the stored Basic credentials; the rest is the web
// server's answer.
//
// What reaches the web server must be one request of the five lines the
// relay writes, none of them forged by the viewer, for the path it asked
// for; what reaches the viewer must be the whole answer.
#include "byte_reader.h"
#include "quiet_agent.h"

#include "common/diag.h"
#include "common/globals.h"
#include "crypto/payload_cipher.h"
#include "proto/p2p_conn.h"
#include "session/cgi_relay.h"
#include "session/command_loop.h"

#include <arpa/inet.h>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

// A web server of one connection at a time: reads the request up to its
// empty line, answers with the bytes it was given and closes.
struct WebServer {
    int listener = -1;
    std::mutex m;
    std::condition_variable cv;
    std::string answer, request;
    int served = 0;

    WebServer() {
        listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
            listen(listener, 8) != 0)
            __builtin_trap();
        socklen_t len = sizeof a;
        getsockname(listener, reinterpret_cast<sockaddr *>(&a), &len);
        ipcamHttpPort = ntohs(a.sin_port);
        std::thread([this] { serve(); }).detach();
    }

    void serve() {
        for (;;) {
            int c = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0)
                continue;
            std::string req;
            char b[4096];
            while (req.find("\r\n\r\n") == std::string::npos) {
                pollfd p{c, POLLIN, 0};
                if (poll(&p, 1, 2000) <= 0)
                    break;
                ssize_t n = recv(c, b, sizeof b, 0);
                if (n <= 0)
                    break;
                req.append(b, static_cast<size_t>(n));
            }
            std::string ans;
            {
                std::lock_guard<std::mutex> g(m);
                ans = answer;
            }
            if (!ans.empty())
                send(c, ans.data(), ans.size(), MSG_NOSIGNAL);
            {
                std::lock_guard<std::mutex> g(m);
                request = req;
                ++served;
            }
            cv.notify_all();
            close(c);
        }
    }
};

bool has_ctl(const std::string &s) {
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7f)
            return true;
    return false;
}

void check_request(const std::string &req, const std::string &url, const std::string &auth) {
    // Five lines and the empty one; no line end but the relay's own.
    size_t lf = 0;
    for (size_t i = 0; i < req.size(); ++i) {
        if (req[i] == '\n') {
            if (i == 0 || req[i - 1] != '\r')
                __builtin_trap();
            ++lf;
        } else if (req[i] == '\r' && (i + 1 == req.size() || req[i + 1] != '\n')) {
            __builtin_trap();
        } else if (req[i] != '\r' &&
                   (static_cast<unsigned char>(req[i]) < 0x20 || req[i] == 0x7f)) {
            __builtin_trap();
        }
    }
    if (lf != 6 || req.compare(req.size() - 4, 4, "\r\n\r\n") != 0)
        __builtin_trap();
    // The request line names the path asked for, as one word.
    const std::string line = req.substr(0, req.find("\r\n"));
    const std::string target = "GET " + url + " HTTP/1.1";
    if (line != target || url.empty() || url[0] != '/' || url.find(' ') != std::string::npos)
        __builtin_trap();
    const size_t at = req.find("\r\nAuthorization: ");
    if (at == std::string::npos || req.find("\r\nHost: 127.0.0.1:") != line.size())
        __builtin_trap();
    if (!auth.empty() && req.find(auth, at) == std::string::npos)
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool once = [] {
        kivfuzz::quiet_agent();
        return true;
    }();
    (void)once;
    static WebServer web;
    static std::unique_ptr<char[]> work(new char[KIV_CTRL_WORK_CAP]);
    if (size < 1 || size > 30000)
        return 0;
    kivfuzz::ByteReader in{data, size};
    enc = in.u8() & 1;
    relayMode = 1;
    std::string url = in.run(KIV_CTRL_URL_CAP - 1);
    std::string auth = in.run(KIV_CTRL_AUTH_CAP - 1);
    std::string stored = in.run(sizeof httpBase64AuthString - 1);
    std::string answer = in.rest();
    // Texts as the loop hands them on: cut at their first zero byte.
    url.resize(strlen(url.c_str()));
    auth.resize(strlen(auth.c_str()));
    stored.resize(strlen(stored.c_str()));
    // The stored credentials are the operator's settings, not the viewer's.
    for (char &c : stored)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = 'x';
    snprintf(httpBase64AuthString, sizeof httpBase64AuthString, "%s", stored.c_str());

    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
        __builtin_trap();
    int big = 1 << 20;
    setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    P2pConn session;
    p2p_conn_init(&session);
    session.relaySocket = sv[1];
    int served;
    {
        std::lock_guard<std::mutex> g(web.m);
        web.answer = answer;
        served = web.served;
    }
    int r = do_cgi(nullptr, url.c_str(), work.get(), auth.c_str(), &session);
    std::string req;
    {
        std::unique_lock<std::mutex> g(web.m);
        // do_cgi reads the answer to its end: a request made has been served.
        if (web.served != served)
            req = web.request;
    }
    shutdown(sv[1], SHUT_WR);
    std::string relayed;
    char b[65536];
    for (ssize_t n; (n = recv(sv[0], b, sizeof b, 0)) > 0;)
        relayed.append(b, static_cast<size_t>(n));
    close(sv[0]);
    close(sv[1]);

    if (!req.empty())
        check_request(req, url, auth.empty() ? stored : auth);
    if (has_ctl(url) || has_ctl(auth)) {
        if (r != -1 || !req.empty())
            __builtin_trap();
        return 0;
    }
    if (r == 0 || (r == -1 && !answer.empty() && !relayed.empty())) {
        // The frame header, then the answer (enciphered or as it came).
        if (relayed.size() < 12)
            __builtin_trap();
        std::string payload = relayed.substr(12);
        uint32_t len = 0;
        for (int i = 0; i < 4; ++i)
            len |= static_cast<uint32_t>(static_cast<unsigned char>(relayed[i])) << (8 * i);
        if (len != payload.size())
            __builtin_trap();
        if (enc) {
            char *plain = nullptr;
            int n = kiv_decrypt(&plain, 0, payload.data(), static_cast<int>(payload.size()));
            if (n < 0 || std::string(plain, static_cast<size_t>(n)) != answer)
                __builtin_trap();
            free(plain);
        } else if (payload != answer) {
            __builtin_trap();
        }
    }
    return 0;
}
