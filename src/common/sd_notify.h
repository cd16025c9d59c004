// Readiness and status for a service manager that asks for them
// (systemd's NOTIFY_SOCKET), without its library: one datagram per call
// on an AF_UNIX socket, a name starting with '@' being an abstract one.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Sends text ("READY=1", "STATUS=...", newline-separated assignments) to
// $NOTIFY_SOCKET. 1 sent, 0 when no manager asked, -1 when the name is not
// usable or the send failed.
int kiv_sd_notify(const char *text);

#ifdef __cplusplus
}
#endif
