#include "common/sd_notify.h"

#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

extern "C" int kiv_sd_notify(const char *text) {
    const char *name = getenv("NOTIFY_SOCKET");
    if (!name || !*name)
        return 0;
    if (!text)
        return -1;
    sockaddr_un to{};
    to.sun_family = AF_UNIX;
    const size_t len = strlen(name);
    if ((name[0] != '/' && name[0] != '@') || len >= sizeof to.sun_path)
        return -1;
    memcpy(to.sun_path, name, len);
    if (name[0] == '@')
        to.sun_path[0] = '\0';
    // An abstract name is exactly its bytes, no terminator; a path may keep one.
    const socklen_t tolen = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len);
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    const size_t n = strlen(text);
    ssize_t sent = sendto(fd, text, n, MSG_NOSIGNAL, reinterpret_cast<const sockaddr *>(&to), tolen);
    close(fd);
    return sent == static_cast<ssize_t>(n) ? 1 : -1;
}
