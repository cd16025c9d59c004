// Which datagrams on the registration socket may speak for the cloud server.
//
// Anyone can send a datagram to the camera's public port; only the cloud
// server itself (its address and its port) may answer a registration or
// forward a viewer request.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#ifdef __cplusplus
extern "C" {
#endif

// 1 when from (len bytes, as recvfrom filled it) is the IPv4 socket
// address server; 0 otherwise.
int kiv_from_cloud(const struct sockaddr *from, socklen_t len, const struct sockaddr_in *server);

// Writes the line for a datagram that was dropped because of its source
// (where: the caller's __LINE__).
void kiv_note_foreign(int where, const struct sockaddr *from, socklen_t len);

#ifdef __cplusplus
}
#endif
