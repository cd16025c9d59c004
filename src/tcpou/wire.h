// Wire format of the transport's packets: an IPv4 header (never options)
// and a TCP header inside each UDP datagram. Parsing checks every length
// against the bytes actually received before anything is read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

namespace tcpou {

// A read-only view of bytes: the agent builds as C++17, which has no
// std::span. subspan() clamps to the view, as the parser never asks for
// more than it has checked.
class Bytes {
  public:
    constexpr Bytes() = default;
    constexpr Bytes(const uint8_t *p, size_t n) : p_(p), n_(n) {}
    // Any contiguous container of bytes (a vector, an array), as std::span.
    template <typename C, typename = decltype(std::declval<const C &>().data())>
    constexpr Bytes(const C &c) : p_(c.data()), n_(c.size()) {}
    constexpr const uint8_t *data() const { return p_; }
    constexpr size_t size() const { return n_; }
    constexpr bool empty() const { return n_ == 0; }
    constexpr const uint8_t *begin() const { return p_; }
    constexpr const uint8_t *end() const { return p_ + n_; }
    constexpr uint8_t operator[](size_t i) const { return p_[i]; }
    constexpr Bytes subspan(size_t off, size_t count = static_cast<size_t>(-1)) const {
        if (off > n_)
            off = n_;
        if (count > n_ - off)
            count = n_ - off;
        return Bytes(p_ + off, count);
    }

  private:
    const uint8_t *p_ = nullptr;
    size_t n_ = 0;
};

constexpr int kIpHeaderLen = 20;
constexpr int kTcpHeaderLen = 20;
constexpr int kMaxPacket = 1500; // largest IPv4 packet built or taken in
constexpr int kTrailerLen = 14;  // zeros after every packet sent
constexpr int kMinDatagram = 60; // datagrams are padded up to this
constexpr uint8_t kTtl = 254;
constexpr uint8_t kProtoTcp = 6;

// Bounds-checked big-endian reader: a read past the end yields 0 and
// latches the failure, so callers check ok() once after a run of reads.
class ByteReader {
  public:
    ByteReader(const uint8_t *p, size_t n) : p_(p), n_(n) {}
    explicit ByteReader(Bytes s) : p_(s.data()), n_(s.size()) {}
    uint8_t u8() { return take(1) ? p_[pos_ - 1] : 0; }
    uint16_t u16() {
        if (!take(2))
            return 0;
        return static_cast<uint16_t>(p_[pos_ - 2] << 8 | p_[pos_ - 1]);
    }
    uint32_t u32() {
        uint32_t hi = u16();
        return hi << 16 | u16();
    }
    void skip(size_t k) { take(k); }
    size_t remaining() const { return n_ - pos_; }
    bool ok() const { return ok_; }

  private:
    bool take(size_t k) {
        if (!ok_ || k > n_ - pos_) {
            ok_ = false;
            pos_ = n_;
            return false;
        }
        pos_ += k;
        return true;
    }
    const uint8_t *p_;
    size_t n_;
    size_t pos_ = 0;
    bool ok_ = true;
};

enum class WireError {
    none,
    too_short,         // not even a 20-byte IPv4 header
    bad_header_length, // stated IPv4 header length below 20 or beyond the data
    bad_total_length,  // total length beyond the bytes received
    not_tcp,           // protocol byte is not 6
    short_tcp,         // no room for a 20-byte TCP header
    bad_data_offset,   // TCP data offset below 20 or beyond the packet
};

// One received segment. Addresses are in host order; spans point into the
// datagram and lie within its stated total length.
struct Segment {
    uint8_t tos = 0;
    uint32_t src = 0, dst = 0;
    uint16_t sport = 0, dport = 0;
    uint32_t seq = 0, ack = 0;
    uint16_t flags = 0; // low 12 bits of the offset/flags field
    uint16_t window = 0;
    int ip_hlen = 0;   // bytes
    int total_len = 0; // IPv4 total length
    int tcp_len = 0;   // total_len - ip_hlen, TCP header included
    int tcp_hlen = 0;  // data offset in bytes
    Bytes options;
    Bytes payload;
};

// Protocol byte of a datagram, or -1 when it is too short to carry one.
int wire_protocol(Bytes dgram);

WireError parse_segment(Bytes dgram, Segment &out);

// MSS value carried by the options, or 0 when none is valid. The walk stops
// at an end-of-list, a malformed length or the end of the options.
uint16_t options_mss(Bytes options);

struct SegmentFields {
    uint8_t tos = 0;
    uint16_t ident = 0;
    uint32_t src = 0, dst = 0; // host order
    uint16_t sport = 0, dport = 0;
    uint32_t seq = 0, ack = 0;
    uint16_t flags = 0;
    uint16_t window = 0;
    bool mss_option = false;
    uint16_t mss = 0;
    Bytes payload;
};

// Writes the packet into out (zero-filled by the caller, at least
// kMaxPacket bytes) and returns its IPv4 total length, or -1 when the
// payload does not fit.
int build_segment(uint8_t *out, const SegmentFields &f);

} // namespace tcpou
