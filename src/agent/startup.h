// Start-up of the agent: device identity from the platform's shared
// memory, plugin, command line, cloud server, first registration.
#pragma once

#include <netinet/in.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// The camera's own address on the route to the cloud server (network
// order), found once at start-up and used for every registration socket.
extern in_addr_t kiv_own_ip;

// The platform's identity segments.
enum {
    KIV_SYSINFO_KEY = 0xC54BE5,
    KIV_EXTRA_INFO_KEY = 0xABCD,
    KIV_SHM_SIZE = 4896,
    // The last field read is the RTSP port, 16 bits at offset 4970 of
    // Extra_Info; SysInfo's fields all lie within the size asked for.
    KIV_EXTRA_INFO_NEEDED = 4970 + 2,
};

// Opens /dev/null on whichever of descriptors 0, 1 and 2 is closed, so
// that no socket ever gets one of those numbers (0 means "none" in
// several interfaces). 0, or -1 when /dev/null cannot be opened.
int kiv_std_fds_valid(void);

// Resolves a host name or dotted address to its first IPv4 address.
// 0, or -1 when there is none.
int kiv_resolve_ipv4(const char *name, struct in_addr *out);

// The address the kernel would use as source towards server (network
// order), or 0 when it cannot be found.
in_addr_t get_myip(const struct sockaddr_in *server);

// SIGCHLD handler: reaps one finished child; async-signal-safe.
void ChildFinish(int sig);

// The whole of main: returns only with an exit status for a failure that
// happens before the process is registered; otherwise ends the process
// itself or runs the main loop.
int kiv_agent_main(int argc, char **argv);

// What runs once start-up has registered (never returns).
void kiv_main_loop(void);

#ifdef __cplusplus
}
#endif
