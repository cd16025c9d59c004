// IPv4/TCP packet checks and checksums for packets that travel inside UDP
// datagrams (an IPv4 packet, a 14-byte zero trailer, zero padding to 60).
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Bytes that follow every packet inside its datagram, and the least size of
// a datagram.
enum { KIV_IP_TRAILER_LEN = 14, KIV_IP_MIN_DATAGRAM = 60 };

// Outcome of kiv_ipv4_tcp_check, one value per reason a packet is refused.
enum KivIpCheck {
    KIV_IP_OK = 0,
    KIV_IP_SHORT_HEADER,    // fewer bytes than a 20-byte IPv4 header
    KIV_IP_BAD_VERSION,     // version nibble is not 4
    KIV_IP_BAD_HEADER_LEN,  // stated header length below 20 or beyond the bytes
    KIV_IP_BAD_TOTAL_LEN,   // stated total length below the header or beyond the bytes
    KIV_IP_FRAGMENT,        // a fragment: its TCP checksum cannot be computed alone
    KIV_IP_NOT_TCP,         // protocol byte is not 6
    KIV_IP_SHORT_TCP,       // no room for a 20-byte TCP header
    KIV_IP_BAD_DATA_OFFSET, // TCP data offset below 5 or beyond the segment
    KIV_IP_CHECK_COUNT
};

// Short English reason for a KivIpCheck value, for diagnostics.
const char *kiv_ip_check_text(int check);

// Checks that buf[0..len) starts with a whole IPv4 packet carrying a whole
// TCP header, never reading past len. Bytes after the stated total length
// (trailer, padding) are allowed. Returns a KivIpCheck value.
int kiv_ipv4_tcp_check(const uint8_t *buf, size_t len);

// Internet checksum (ones' complement of the ones' complement sum) of
// data, starting from a partial sum (0 for none).
uint16_t kiv_inet_checksum(const void *data, size_t len, uint32_t partial);

// Writes the IPv4 header checksum and the TCP checksum into a packet that
// kiv_ipv4_tcp_check accepted; len is at least its total length.
void kiv_ipv4_tcp_fill_checksums(uint8_t *pkt, size_t len);

// 1 when both checksums of an accepted packet verify, else 0.
int kiv_ipv4_tcp_checksums_ok(const uint8_t *pkt, size_t len);

#ifdef __cplusplus
}
#endif
