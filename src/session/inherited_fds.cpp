#include "session/inherited_fds.h"

#include "common/diag.h"

#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <vector>

namespace {

bool kept(int fd, const int *keep, int count) {
    if (fd <= 2 || fd == kiv_diag_fd)
        return true;
    for (int i = 0; i < count; ++i)
        if (keep[i] == fd)
            return true;
    return false;
}

} // namespace

extern "C" int kiv_close_inherited_fds(const int *keep, int count) {
    if (!keep)
        count = 0;
    // Collect first: closing while the directory is read would close the
    // directory's own descriptor under it.
    std::vector<int> open_fds;
    if (DIR *d = opendir("/proc/self/fd")) {
        int own = dirfd(d);
        while (dirent *e = readdir(d)) {
            char *end = nullptr;
            long fd = strtol(e->d_name, &end, 10);
            if (end != e->d_name && !*end && fd != own)
                open_fds.push_back(static_cast<int>(fd));
        }
        closedir(d);
    } else {
        // No /proc: try every possible descriptor.
        long max = sysconf(_SC_OPEN_MAX);
        if (max < 0 || max > 65536)
            max = 65536;
        for (int fd = 3; fd < max; ++fd)
            open_fds.push_back(fd);
    }
    int closed = 0;
    for (int fd : open_fds)
        if (!kept(fd, keep, count) && close(fd) == 0)
            ++closed;
    return closed;
}
