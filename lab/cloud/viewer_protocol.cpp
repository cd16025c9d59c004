#include "cloud/viewer_protocol.h"

#include "support/endpoint.h"

#include <arpa/inet.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <sstream>

namespace kivlab {

namespace {

// The words of a line: the first under "", then every key=value; words
// without '=' carry nothing a viewer reads.
std::map<std::string, std::string> line_words(const std::string &line) {
    std::map<std::string, std::string> m;
    std::istringstream in(line);
    std::string w;
    in >> m[""];
    while (in >> w) {
        size_t eq = w.find('=');
        if (eq != std::string::npos)
            m[w.substr(0, eq)] = w.substr(eq + 1);
    }
    return m;
}

bool word_int(const std::map<std::string, std::string> &m, const char *key, long lo, long hi,
              int *out) {
    auto it = m.find(key);
    if (it == m.end())
        return false;
    char *end = nullptr;
    errno = 0;
    long v = strtol(it->second.c_str(), &end, 10);
    if (errno || end == it->second.c_str() || *end || v < lo || v > hi)
        return false;
    *out = int(v);
    return true;
}

bool is_endpoint(const std::string &text, sockaddr_in *out) {
    sockaddr_in a{};
    return parse_endpoint(text.c_str(), &a) && a.sin_port != 0 && (*out = a, true);
}

bool word_endpoint(const std::map<std::string, std::string> &m, const char *key, std::string *out) {
    auto it = m.find(key);
    sockaddr_in a{};
    return it != m.end() && is_endpoint(it->second, &a) && (*out = it->second, true);
}

} // namespace

bool is_word(const std::string &s, size_t max) {
    if (s.empty() || s.size() > max)
        return false;
    for (unsigned char c : s)
        if (c <= 0x20 || c >= 0x7f)
            return false;
    return true;
}

// A value as one word of a line, or nothing: a blank in it would end the
// word and let whoever wrote the value (the camera, for its LAN endpoint
// and its acknowledgement) write another key of the line.
static std::string as_word(const std::string &v) {
    return is_word(v, v.size()) ? v : std::string();
}

std::string shown(const std::string &s) {
    std::string out;
    for (unsigned char c : s.substr(0, 80))
        out += (c >= 0x20 && c < 0x7f) ? static_cast<char>(c) : '?';
    return out;
}

std::string endpoint_word(const sockaddr_in &a) {
    char ip[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
    return std::string(ip) + ":" + std::to_string(ntohs(a.sin_port));
}

std::string format_probe(const std::string &nonce) {
    return "PROBE " + nonce;
}

bool parse_probe(const std::string &line, std::string *nonce) {
    if (line.compare(0, 6, "PROBE ") != 0 || !is_word(line.substr(6), 64))
        return false;
    *nonce = line.substr(6);
    return true;
}

std::string format_seen(const sockaddr_in &from) {
    return "SEEN " + endpoint_word(from);
}

bool is_seen(const std::string &line) {
    return line.rfind("SEEN ", 0) == 0;
}

std::string format_want(const ViewerWant &w) {
    std::string line =
        "WANT " + w.camera + " version=" + w.version + " lan=" + endpoint_word(w.lan);
    if (!w.nonce.empty())
        line += " nonce=" + w.nonce;
    return line;
}

bool parse_want(const std::string &line, ViewerWant *w, std::string *why) {
    std::istringstream in(line);
    std::string verb, id, word;
    in >> verb >> id;
    std::map<std::string, std::string> kv;
    while (in >> word) {
        size_t eq = word.find('=');
        if (eq == std::string::npos) {
            kv["?"] = word;
            continue;
        }
        kv[word.substr(0, eq)] = word.substr(eq + 1);
    }
    if (verb != "WANT" || !is_word(id, 19)) {
        *why = "want \"WANT <camera-id> version=<V> lan=<ip>:<port>\"";
        return false;
    }
    if (kv.count("?")) {
        *why = "unexpected word " + shown(kv["?"]);
        return false;
    }
    ViewerWant got;
    got.camera = id;
    if (kv.count("version"))
        got.version = kv["version"];
    if (got.version.size() != 6 || strspn(got.version.c_str(), "0123456789") != 6) {
        *why = "version must be six digits";
        return false;
    }
    if (!kv.count("lan") || !is_endpoint(kv["lan"], &got.lan)) {
        *why = "lan must be <ip>:<port>";
        return false;
    }
    if (kv.count("nonce"))
        got.nonce = kv["nonce"];
    *w = got;
    return true;
}

std::string format_go(const CloudGo &go) {
    return "GO gen=" + std::to_string(go.gen) + " relayid=" + as_word(go.relayid) +
           " camera=" + as_word(go.camera) + " camlan=" + as_word(go.camlan) +
           " samelan=" + (go.samelan ? "1" : "0") + " relay=" + as_word(go.relay) +
           " natweight=" + std::to_string(go.natweight) +
           " relaytype=" + std::to_string(go.relaytype) +
           " punchingtime=" + std::to_string(go.punchingtime) + " you=" + as_word(go.you);
}

bool parse_go(const std::string &line, CloudGo *go) {
    auto m = line_words(line);
    if (m[""] != "GO")
        return false;
    CloudGo g;
    int samelan = 0;
    auto rid = m.find("relayid");
    if (rid == m.end() || rid->second.empty() || rid->second.size() > 255)
        return false;
    g.relayid = rid->second;
    if (!word_int(m, "gen", 1, 2, &g.gen) || !word_endpoint(m, "camera", &g.camera) ||
        !word_endpoint(m, "camlan", &g.camlan) || !word_int(m, "samelan", 0, 1, &samelan) ||
        !word_endpoint(m, "relay", &g.relay) ||
        !word_int(m, "natweight", -1000000, 1000000, &g.natweight) ||
        !word_int(m, "relaytype", -1000000, 1000000, &g.relaytype) ||
        !word_int(m, "punchingtime", -1000000, 1000000000, &g.punchingtime) ||
        !word_endpoint(m, "you", &g.you))
        return false;
    g.samelan = samelan == 1;
    *go = g;
    return true;
}

sockaddr_in go_endpoint(const std::string &word) {
    sockaddr_in a{};
    is_endpoint(word, &a);
    return a;
}

std::string format_unknown(const std::string &camera) {
    return "UNKNOWN " + camera;
}

std::string format_offline(const std::string &camera) {
    return "OFFLINE " + camera;
}

std::string format_err(const std::string &why) {
    return "ERR " + why;
}

std::string format_wait(const std::string &camera, int ahead) {
    return "WAIT " + camera + " ahead=" + std::to_string(ahead);
}

bool parse_wait(const std::string &line, int *ahead) {
    auto m = line_words(line);
    return m[""] == "WAIT" && word_int(m, "ahead", 0, 1000000, ahead);
}

std::string format_full(const std::string &camera, int waiting) {
    return "FULL " + camera + " waiting=" + std::to_string(waiting);
}

std::string format_peer(const CloudPeer &p) {
    return "PEER relayid=" + as_word(p.relayid) + " connip=" + as_word(p.connip) +
           " connport=" + as_word(p.connport) + " samelan=" + as_word(p.samelan);
}

bool parse_peer(const std::string &line, CloudPeer *p) {
    auto m = line_words(line);
    if (m[""] != "PEER")
        return false;
    *p = {m["relayid"], m["connip"], m["connport"], m["samelan"]};
    return true;
}

std::string line_verb(const std::string &line) {
    return line_words(line)[""];
}

bool is_cloud_line(const std::string &d) {
    for (const char *verb :
         {"GO ", "PEER ", "ERR ", "UNKNOWN ", "OFFLINE ", "SEEN ", "WAIT ", "FULL "})
        if (d.rfind(verb, 0) == 0)
            return true;
    return false;
}

} // namespace kivlab
