// kivtool decode --hex: the datagram's bytes from what a field engineer has
// at hand: plain hex, an xxd dump, or tcpdump -X's dump of the packet.
#include "hex_dump.h"

#include "kivtool.h"

#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

struct DumpLine {
    bool tcpdump = false; // "0x" before the offset
    unsigned long offset = 0;
    std::string bytes;
};

// A dump line: an offset and its colon, a blank, then groups of hex digits
// one blank apart; two blanks (or the end) start the text column, which
// may hold anything and is not read. False for any other line.
bool dump_line(const std::string &line, DumpLine *d) {
    size_t i = 0;
    while (i < line.size() && isspace(static_cast<unsigned char>(line[i])))
        ++i;
    d->tcpdump = line.compare(i, 2, "0x") == 0;
    if (d->tcpdump)
        i += 2;
    size_t start = i;
    d->offset = 0;
    for (; i < line.size() && hex_digit(line[i]) >= 0; ++i)
        d->offset = d->offset * 16 + unsigned(hex_digit(line[i]));
    if (i == start || i - start > 16 || i + 1 >= line.size() || line[i] != ':' ||
        (line[i + 1] != ' ' && line[i + 1] != '\t'))
        return false;
    ++i;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
        ++i;
    d->bytes.clear();
    for (;;) {
        size_t g = i;
        while (i < line.size() && hex_digit(line[i]) >= 0)
            ++i;
        if (i == g || (i - g) % 2 != 0)
            return !d->bytes.empty() && i == g;
        for (size_t k = g; k < i; k += 2)
            d->bytes += static_cast<char>(hex_digit(line[k]) << 4 | hex_digit(line[k + 1]));
        if (i + 1 < line.size() && line[i] == ' ' && hex_digit(line[i + 1]) >= 0) {
            ++i;
            continue;
        }
        return true;
    }
}

unsigned be16(const std::string &b, size_t at) {
    return unsigned(static_cast<unsigned char>(b[at])) << 8 | static_cast<unsigned char>(b[at + 1]);
}

// tcpdump -X shows the packet from its IP header on: the datagram is the
// UDP payload.
int udp_payload(const std::string &pkt, std::string &out, std::string &err) {
    size_t udp = 0;
    const unsigned version = pkt.empty() ? 0 : static_cast<unsigned char>(pkt[0]) >> 4;
    if (version == 4 && pkt.size() >= 20 && static_cast<unsigned char>(pkt[9]) == 17)
        udp = (static_cast<unsigned char>(pkt[0]) & 15u) * 4u;
    else if (version == 6 && pkt.size() >= 40 && static_cast<unsigned char>(pkt[6]) == 17)
        udp = 40;
    if (udp < 20) {
        err = "the packet in the dump is not a UDP datagram over IPv4 or IPv6";
        return -1;
    }
    if (pkt.size() < udp + 8) {
        err = "the dump ends inside the packet's headers";
        return -1;
    }
    const size_t len = be16(pkt, udp + 4);
    if (len < 8 || pkt.size() < udp + len) {
        err = "the dump holds " + std::to_string(pkt.size() - udp - 8) +
              " bytes of a UDP payload of " + std::to_string(len < 8 ? 0 : len - 8) +
              " (captured with a short snap length?)";
        return -1;
    }
    out = pkt.substr(udp + 8, len - 8);
    return 0;
}

} // namespace

int kivtool_read_hex_dump(const std::string &text, std::string &out, std::string &err) {
    std::vector<std::string> packets;
    bool tcpdump = false;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        std::string line = text.substr(pos, nl == std::string::npos ? nl : nl - pos);
        pos = nl == std::string::npos ? text.size() : nl + 1;
        DumpLine d;
        // Lines between a dump's lines (tcpdump's summary of each packet)
        // say nothing about the bytes.
        if (!dump_line(line, &d))
            continue;
        if (d.offset == 0) {
            packets.emplace_back();
            tcpdump = d.tcpdump;
        } else if (packets.empty() || d.offset != packets.back().size()) {
            err = "the dump's line at offset " + std::to_string(d.offset) + " follows " +
                  std::to_string(packets.empty() ? 0 : packets.back().size()) +
                  " bytes (a line missing?)";
            return -1;
        }
        packets.back() += d.bytes;
    }
    if (packets.empty())
        return kivtool_parse_hex(text, out, err);
    if (packets.size() > 1) {
        err = "the dump holds " + std::to_string(packets.size()) + " packets; decode takes one";
        return -1;
    }
    if (tcpdump)
        return udp_payload(packets[0], out, err);
    out = packets[0];
    return 0;
}
