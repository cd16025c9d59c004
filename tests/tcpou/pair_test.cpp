// Two engines in two processes over loopback UDP, used the way a session
// uses them: the camera listens on 65432 and later connects to the
// viewer's 65433; data both ways, an orderly close and a reset.
#include "harness.h"

#include <chrono>
#include <sys/wait.h>

using namespace tcpou_test;

namespace {

constexpr int kBytes = 460800;

// i * 131 alone repeats after 256 bytes; the block term changes it every 4096, so swapped or
// repeated blocks show up. With salt 1, byte 0 is 1 and byte 4096 is 2. The salt tells the two
// directions apart.
uint8_t pattern(int i, int salt) {
    return static_cast<uint8_t>(i * 131 + i / 4096 + salt);
}

sockaddr_in tcp_addr(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}

void set_all(TcpouSocket *s, int v) {
    for (int opt : {TCPOU_OPT_READ_TIMEOUT, TCPOU_OPT_OPEN_TIMEOUT, TCPOU_OPT_WRITE_TIMEOUT})
        tcpou_ioctl(s, opt, &v);
}

int write_all(TcpouSocket *s, int salt) {
    std::vector<uint8_t> chunk(8192);
    for (int off = 0; off < kBytes;) {
        int n = std::min<int>(static_cast<int>(chunk.size()), kBytes - off);
        for (int i = 0; i < n; ++i)
            chunk[static_cast<size_t>(i)] = pattern(off + i, salt);
        // A write may take less than offered; the next chunk is rebuilt from the new offset, so
        // the pattern stays continuous.
        int w = tcpou_write(s, chunk.data(), n);
        if (w <= 0)
            return -1;
        off += w;
    }
    return 0;
}

// 0 when exactly kBytes of the pattern arrived.
int read_all(TcpouSocket *s, int salt) {
    std::vector<uint8_t> buf(8192);
    for (int off = 0; off < kBytes;) {
        // Asks for no more than is still due, so surplus bytes would stay for the next read
        // instead of passing as part of the pattern.
        int n = tcpou_read(s, buf.data(), std::min<int>(8192, kBytes - off));
        if (n <= 0)
            return -1;
        for (int i = 0; i < n; ++i)
            if (buf[static_cast<size_t>(i)] != pattern(off + i, salt))
                return -2;
        off += n;
    }
    return 0;
}

// The child process's side. Each step checked here has its own return value on failure, 10 to 17,
// which becomes the exit status the parent looks at.
int viewer(int fd, sockaddr_in camera_udp, int ready_fd) {
    reset_engine_globals();
    tcpou_clock_reset();
    sockaddr_in local = tcp_addr(0);
    if (tcpou_init(fd, &local) != 0)
        return 10;
    TcpouSocket *ctrl = tcpou_open(&camera_udp);
    TcpouSocket *listener = tcpou_open(nullptr);
    sockaddr_in b = tcp_addr(65433);
    tcpou_bind(listener, &b);
    set_all(listener, 25000);
    tcpou_listen(listener, 5);
    char r;
    // The byte comes once the camera listens. If the parent closes its end first, read returns 0
    // and the viewer gives up.
    if (read(ready_fd, &r, 1) != 1)
        return 11;
    set_all(ctrl, 15000);
    sockaddr_in cam = tcp_addr(65432);
    if (tcpou_connect(ctrl, &cam, sizeof cam) != 0)
        return 12;
    if (write_all(ctrl, 1) != 0)
        return 13;
    sockaddr_in from{};
    socklen_t len = 0;
    if (tcpou_accept(listener, &from, &len) != 0)
        return 14;
    if (read_all(listener, 2) != 0)
        return 15;
    // Tells the camera that all data arrived, since it waits for this byte before closing.
    if (tcpou_write(listener, "k", 1) != 1)
        return 16;
    char buf[16];
    if (tcpou_read(listener, buf, sizeof buf) != 0) // the camera's FIN
        return 17;
    tcpou_close(listener);
    tcp_shutdown(); // resets the control connection
    return 0;
}

TEST(Pair, SessionShapedExchange) {
    sockaddr_in caddr{}, vaddr{};
    int cfd = udp_on(INADDR_LOOPBACK, &caddr);
    int vfd = udp_on(INADDR_LOOPBACK, &vaddr);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    // Both sockets are bound before the fork, so each side knows the other's port. The engine
    // starts after it, so each process runs its own.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // With the child's copy of the write end open, a parent that quit early would leave the
        // child's read waiting for good.
        close(ready[1]);
        // _exit leaves out the exit handlers and test reporting copied from the parent.
        _exit(viewer(vfd, caddr, ready[0]));
    }
    close(ready[0]);
    reset_engine_globals();
    tcpou_clock_reset();
    auto start = std::chrono::steady_clock::now();

    sockaddr_in local = tcp_addr(0);
    ASSERT_EQ(tcpou_init(cfd, &local), 0);
    TcpouSocket *ctrl = tcpou_open(&vaddr);
    sockaddr_in b = tcp_addr(65432);
    tcpou_bind(ctrl, &b);
    int open_to = 25000, read_to = 15000;
    tcpou_ioctl(ctrl, TCPOU_OPT_OPEN_TIMEOUT, &open_to);
    tcpou_ioctl(ctrl, TCPOU_OPT_READ_TIMEOUT, &read_to);
    tcpou_listen(ctrl, 5);
    ASSERT_EQ(write(ready[1], "r", 1), 1);
    sockaddr_in from{};
    socklen_t len = 0;
    ASSERT_EQ(tcpou_accept(ctrl, &from, &len), 0);
    EXPECT_EQ(len, 16u);
    EXPECT_EQ(ntohl(from.sin_addr.s_addr), INADDR_LOOPBACK);
    EXPECT_GE(ntohs(from.sin_port), 1025);
    EXPECT_EQ(read_all(ctrl, 1), 0);

    TcpouSocket *data = tcpou_open(nullptr);
    set_all(data, 15000);
    sockaddr_in to = tcp_addr(65433);
    ASSERT_EQ(tcpou_connect(data, &to, sizeof to), 0);
    EXPECT_EQ(write_all(data, 2), 0);
    char k = 0;
    EXPECT_EQ(tcpou_read(data, &k, 1), 1);
    EXPECT_EQ(k, 'k');
    tcpou_close(data);

    char buf[16];
    EXPECT_EQ(tcpou_read(ctrl, buf, sizeof buf), 0); // the viewer's reset
    // A read returns 0 after a reset as well as after an orderly close; the message tells which it
    // was.
    EXPECT_STREQ(ctrl->conn->message, "Remote reset connection");
    tcpou_close(ctrl);
    tcp_shutdown();

    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    auto secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    RecordProperty("seconds", std::to_string(secs));
    close(cfd);
    close(vfd);
    close(ready[1]);
    reset_engine_globals();
    tcpou_udp_fd = -1;
}

} // namespace
