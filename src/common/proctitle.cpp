#include "common/proctitle.h"

#include <sys/prctl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The strings the kernel reports as the command line, then the
// environment's: one run of bytes from argv[0] on.
char *g_area = nullptr;
size_t g_area_len = 0;
char **g_argv = nullptr;
char g_prog[32] = "kivagent";

// The end of the run of strings that starts at end's string and
// continues without a gap through list (each one right after the last's
// terminator).
char *extend(char *end, char *const *list) {
    for (size_t i = 0; list && list[i]; ++i) {
        if (list[i] != end + 1)
            break;
        end = list[i] + strlen(list[i]);
    }
    return end;
}

} // namespace

extern "C" void kiv_proctitle_init(int argc, char **argv) {
    if (g_area || argc < 1 || !argv || !argv[0])
        return;
    const char *base = strrchr(argv[0], '/');
    snprintf(g_prog, sizeof g_prog, "%s", base ? base + 1 : argv[0]);

    char *end = extend(argv[0] + strlen(argv[0]), argv + 1);
    bool env_follows = argv[argc - 1] + strlen(argv[argc - 1]) == end;
    // The environment is reused only when it continues the arguments; its
    // strings move to copies first, so nothing reads what a title wrote.
    size_t n = 0;
    while (environ && environ[n])
        ++n;
    if (env_follows && n > 0 && environ[0] == end + 1) {
        char **copy = static_cast<char **>(calloc(n + 1, sizeof *copy));
        if (copy) {
            size_t i = 0;
            for (; i < n; ++i)
                if (!(copy[i] = strdup(environ[i])))
                    break;
            if (i == n) {
                end = extend(end, environ);
                environ = copy;
            } else {
                while (i > 0)
                    free(copy[--i]);
                free(copy);
            }
        }
    }
    g_area = argv[0];
    g_area_len = static_cast<size_t>(end - argv[0]) + 1;
    g_argv = argv;
}

extern "C" void kiv_proctitle_set(const char *name, const char *fmt, ...) {
    if (name) {
        char comm[16];
        snprintf(comm, sizeof comm, "%s", name);
        prctl(PR_SET_NAME, comm, 0, 0, 0);
    }
    if (!g_area || g_area_len < 2)
        return;
    char text[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    // Zeros after the title: the kernel reports the command line up to
    // the first of them once the old last byte is overwritten, and a
    // shorter title must not leave old arguments behind.
    memset(g_area, 0, g_area_len);
    snprintf(g_area, g_area_len, "%s: %s", g_prog, text);
    g_argv[1] = nullptr;
}
