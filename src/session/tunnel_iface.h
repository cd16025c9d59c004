// The tunnel network interface of a newer viewer's peer-to-peer session:
// IP inside UDP between the camera's hole-punched endpoint and the
// viewer's, so that the kernel's own TCP serves the viewer.
//
// Two drivers, chosen by the tunnel_driver setting:
//   mtou  the camera platform's kernel driver, reached through the control
//         device "mtou" and its device-private socket requests;
//   tun   a TUN interface (address 127.0.0.1, up) whose packets a
//         forwarding process of its own carries inside UDP in the
//         transport's wire format. That process alone holds the TUN
//         descriptor and ends with the session process, so the kernel
//         removes the interface on every path, a killed session included.
//         It admits from the viewer only TCP to 127.0.0.1:65432 and lets
//         out only that port's answers: the interface reaches nothing
//         else. The viewer's inner address never reaches the camera's
//         routing: the forwarder stands an address of its own for it.
//   auto  mtou when that device exists, else tun (the default).
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    KIV_TUN_SESSION_PORT = 65432, // the one TCP port the tun driver admits
    // Requests of the platform driver (SIOCDEVPRIVATE + 6, 7, 8).
    KIV_MTOU_CREATE = 0x89F6,
    KIV_MTOU_DELETE = 0x89F7,
    KIV_MTOU_SET_ENDPOINTS = 0x89F8,
};

// Creates the interface between local and peer (IPv4, network order),
// brings it up with address 127.0.0.1 and copies its name into name (at
// most cap bytes with the terminator). 0, or -1 after a diagnostic; on -1
// nothing created is left behind and name is empty.
int tun_add(const struct sockaddr_in *local, const struct sockaddr_in *peer, char *name, int cap);

// Takes the interface down and deletes it (tun driver: ends and reaps the
// forwarding process). 0 when it is gone; -1 otherwise. The delete is
// issued even when an earlier step failed.
int tun_del(const char *name);

// The forwarding process of the tun driver's interface; -1 when none runs
// (for tests and diagnostics).
pid_t tun_forwarder_pid(void);

#ifdef __cplusplus
}
#endif
