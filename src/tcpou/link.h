// The datagram link under the engine: one UDP socket, one peer. Every
// packet the engine builds leaves as the payload of one datagram (packet,
// 14 zero bytes, zero padding up to 60 bytes).
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

extern int link_fd;
extern uint32_t link_peer_addr; // network order; 0 = no peer bound
extern uint16_t link_peer_port; // network order
extern uint8_t frame_buf[1500 + 14];

int _eth_init(int fd);                        // 1
void _eth_bind(uint32_t addr, uint16_t port); // both in network order
uint8_t *_eth_formatpacket(void);             // zero-filled frame_buf
int _eth_send(int len);                       // len = IPv4 total length; 0 or -1
// Non-blocking: the buffer when a datagram from the (learned) peer was
// taken in, with its size in *got when got is not null; null otherwise.
uint8_t *_eth_arrived(uint8_t *buf, int size, int *got);

#ifdef __cplusplus
}
#endif
