// The agent hands every viewer to a forked process, from a dynamically
// linked program; this test program is linked the same way, so on the
// camera's target (under its emulator) too, a child of fork() must get as
// far as the session does: the C library, the loader's lazy binding, stdio
// flushed by exit(), and a second fork.
#include <gtest/gtest.h>

#include <link.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int count_shared_libc(dl_phdr_info *info, size_t, void *found) {
    if (info->dlpi_name && strstr(info->dlpi_name, "libc.so"))
        *static_cast<bool *>(found) = true;
    return 0;
}

TEST(ForkedChild, ProgramIsLinkedAsTheAgentIs) {
    bool shared = false;
    dl_iterate_phdr(count_shared_libc, &shared);
    EXPECT_TRUE(shared) << "a statically linked test would not run the agent's fork path";
}

// What a child writes to the pipe and how it ends; 7 marks its own exit.
int plain_exit(int fd) {
    char line[64];
    snprintf(line, sizeof line, "child %ld", static_cast<long>(getpid()));
    if (write(fd, line, strlen(line)) < 0)
        _exit(1);
    _exit(7);
}

int stdio_and_exit(int fd) {
    FILE *f = fdopen(fd, "w");
    if (!f)
        _exit(1);
    char *heap = static_cast<char *>(malloc(4096));
    snprintf(heap, 4096, "child %ld", static_cast<long>(getpid()));
    fputs(heap, f); // buffered: only exit() below writes it
    free(heap);
    exit(7);
}

// The session's hand-over: the first child forks the session and ends.
int fork_again(int fd) {
    pid_t grandchild = fork();
    if (grandchild < 0)
        _exit(1);
    if (grandchild == 0)
        stdio_and_exit(fd);
    int status = 0;
    if (waitpid(grandchild, &status, 0) != grandchild)
        _exit(1);
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 100 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0));
}

struct ForkCase {
    const char *name;
    int (*child)(int fd);
};

TEST(ForkedChild, RunsToItsOwnExit) {
    for (ForkCase c : {ForkCase{"plain exit", plain_exit}, ForkCase{"stdio and exit()", stdio_and_exit},
                       ForkCase{"second fork", fork_again}}) {
        SCOPED_TRACE(c.name);
        int p[2];
        ASSERT_EQ(pipe(p), 0);
        fflush(nullptr); // the child's exit() must not write the parent's buffers again
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(p[0]);
            c.child(p[1]);
        }
        close(p[1]);
        std::string got;
        char buf[64];
        ssize_t n;
        while ((n = read(p[0], buf, sizeof buf)) > 0)
            got.append(buf, static_cast<size_t>(n));
        close(p[0]);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_FALSE(WIFSIGNALED(status)) << "child killed by signal " << WTERMSIG(status);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 7);
        EXPECT_EQ(got.rfind("child ", 0), 0u) << got;
    }
}

} // namespace
