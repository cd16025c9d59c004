// The socket interface: the 16-entry table, options, accept/connect,
// read/write/close, poll, decryption, and the signal-driven shutdown.
#include "common/globals.h"
#include "crypto/payload_cipher.h"
#include "harness.h"

#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>

using namespace tcpou_test;

namespace {

// Runs the socket calls against a peer played by the test itself: segments built by from_peer() go
// in over UDP, a tick or a blocking call takes them, and recv_all() shows what the engine
// answered. SetUp() leaves the engine to tcpou_init() and binds the link to the test's peer, so a
// test can begin with accept_peer() and go on from the sequence numbers kept in s->conn. Entries
// live in the global tcpou_sockets table, which is why TearDown() closes what a test left open.
// While a call blocks, FakeClock::on_wait lets the test act as the peer. The signal test stands
// apart, with a forked process per case and its own UDP sockets.
class Socket : public EngineTest {
  protected:
    void SetUp() override {
        EngineTest::SetUp();
        tcp_shutdown(); // tcpou_init starts the engine itself
        reset_engine_globals();
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(kLocal);
        ASSERT_EQ(tcpou_init(efd, &local), 0);
        // With the link bound here, a test can pass nullptr to tcpou_open() and its segments still
        // reach the test's peer.
        _eth_bind(paddr.sin_addr.s_addr, paddr.sin_port);
    }
    void TearDown() override {
        // The table outlives the test, so an entry left in use would be missing from the sixteen
        // that the next test can open. This runs before the base TearDown(), while the engine can
        // still send the closing segments.
        for (auto &s : tcpou_sockets)
            if (s.in_use)
                tcpou_close(&s);
        // A global switch: left on, tcpou_read() in the next test would try to decrypt plain
        // payload.
        enc = 0;
        EngineTest::TearDown();
        tcpou_udp_fd = -1;
    }

    // ioctl takes the value through a pointer, here to this function's own copy. A failed
    // assertion only leaves this helper; the calling test runs on.
    static void set(TcpouSocket *s, int opt, int v) { ASSERT_EQ(tcpou_ioctl(s, opt, &v), 0); }

    // A socket that listened on port and accepted the peer.
    TcpouSocket *accept_peer(uint16_t port = 65432) {
        TcpouSocket *s = tcpou_open(&paddr);
        EXPECT_NE(s, nullptr);
        sockaddr_in b{};
        b.sin_family = AF_INET;
        b.sin_port = htons(port);
        tcpou_bind(s, &b);
        set(s, TCPOU_OPT_OPEN_TIMEOUT, 25000);
        // The listen deadline comes from the open time-out as it stands at this call, so the
        // option has to be set first.
        tcpou_listen(s, 5);
        advance(1);
        // The peer's SYN carries number 1000 and uses it up, so its final ACK below is numbered
        // 1001. The engine's own initial number is not known beforehand and is read from the
        // SYN-ACK, then acknowledged as isn + 1.
        send(from_peer(port, TCP_FLAG_SYN, 1000, 0));
        tcp_tick(s->conn);
        uint32_t isn = 0;
        for (auto &r : recv_all()) // other connections may be sending too
            if (r.flags() == (TCP_FLAG_SYN | TCP_FLAG_ACK) && r.seg().sport == port)
                isn = r.seq();
        send(from_peer(port, TCP_FLAG_ACK, 1001, isn + 1));
        sockaddr_in from{};
        // Starts at 0 to show that accept fills it in: 16 on success, while a failed accept leaves
        // it at 0.
        socklen_t len = 0;
        EXPECT_EQ(tcpou_accept(s, &from, &len), 0);
        EXPECT_EQ(len, 16u);
        EXPECT_EQ(from.sin_addr.s_addr, htonl(kPeer));
        EXPECT_EQ(from.sin_port, htons(kPeerPort));
        // Drops what is left of the handshake, so that a later recv_all() holds only what the test
        // itself provoked.
        recv_all();
        return s;
    }

    // Takes both numbers from the live connection, so the segment is the next one expected however
    // much was exchanged before. It only sends: the data reaches the receive buffer at the next
    // tick, or inside a blocking read or poll.
    void peer_data(TcpouSocket *s, std::vector<uint8_t> payload, uint16_t flags = 0) {
        auto f = from_peer(s->conn->local_port, TCP_FLAG_ACK | TCP_FLAG_PSH | flags,
                           s->conn->ack_num, s->conn->seq_num);
        f.payload = payload;
        send(f);
    }
};

TEST_F(Socket, TableHasSixteenEntries) {
    TcpouSocket *got[TCPOU_MAX_SOCKETS];
    for (auto &g : got)
        ASSERT_NE(g = tcpou_open(nullptr), nullptr);
    EXPECT_EQ(tcpou_open(nullptr), nullptr);
    // An entry from the middle is freed while the other fifteen stay in use, so the next open can
    // succeed only by finding that very slot again.
    tcpou_close(got[7]);
    EXPECT_EQ(got[7]->in_use, 0);
    EXPECT_EQ(tcpou_open(nullptr), got[7]);
    // The text is matched literally, with the number after the function name, so a changed message
    // in the engine fails here.
    EXPECT_NE(diag().find("<tcpou_open:162>tunneling address unknown\n"), std::string::npos);
}

TEST_F(Socket, IoctlSetsOnlyKnownOptions) {
    TcpouSocket *s = tcpou_open(nullptr);
    set(s, TCPOU_OPT_READ_TIMEOUT, 11);
    set(s, TCPOU_OPT_OPEN_TIMEOUT, 22);
    set(s, TCPOU_OPT_WRITE_TIMEOUT, 33);
    // The three values already set differ from each other and from 44, so a write to the wrong
    // field would show in the checks below.
    int v = 44;
    EXPECT_EQ(tcpou_ioctl(s, 4, &v), -1);
    EXPECT_EQ(s->read_timeout, 11);
    EXPECT_EQ(s->open_timeout, 22);
    EXPECT_EQ(s->write_timeout, 33);
    // A re-used entry keeps its time-outs.
    tcpou_close(s);
    // Code that opens a socket can't count on default time-outs: here 22 survives from the
    // previous use of the entry.
    EXPECT_EQ(tcpou_open(nullptr), s);
    EXPECT_EQ(s->open_timeout, 22);
}

TEST_F(Socket, OpenWithPeerBindsTheLinkForEverySocket) {
    sockaddr_in far{};
    far.sin_family = AF_INET;
    inet_pton(AF_INET, "10.0.0.5", &far.sin_addr);
    far.sin_port = htons(40000);
    // The link peer is one global address and port, not a property of the entry. Opening a with an
    // address therefore redirects the traffic of every socket.
    TcpouSocket *a = tcpou_open(&far);
    ASSERT_NE(a, nullptr);
    EXPECT_NE(diag().find("<tcpou_open:160>tunneling 10.0.0.5:40000\n"), std::string::npos);
    EXPECT_EQ(link_peer_addr, far.sin_addr.s_addr);
    EXPECT_EQ(link_peer_port, far.sin_port);

    tcpou_open(&paddr); // back to the test's socket
    // Opened without an address, b uses the link that the open just before it has set.
    TcpouSocket *b = tcpou_open(nullptr);
    set(b, TCPOU_OPT_OPEN_TIMEOUT, 50);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(kPeer);
    // This is the TCP port inside the segment, not the UDP port of the link. The SYN arrives at
    // the test's socket although it is addressed to 65433.
    to.sin_port = htons(65433);
    // Nobody answers, so connect gives up after the open time-out of 50 and returns -1. The SYN
    // has left by then and is checked below.
    EXPECT_EQ(tcpou_connect(b, &to, sizeof to), -1);
    EXPECT_NE(diag().find("<tcpou_connect:226>after tcp_open\n"), std::string::npos);
    auto syn = recv();
    ASSERT_TRUE(syn);
    EXPECT_EQ(syn->flags(), TCP_FLAG_SYN);
    EXPECT_EQ(syn->seg().dport, 65433);
}

TEST_F(Socket, ConnectCompletesWhenPeerAnswers) {
    TcpouSocket *s = tcpou_open(nullptr);
    set(s, TCPOU_OPT_OPEN_TIMEOUT, 15000);
    // Connect blocks until the handshake ends, so the answer has to come from inside its wait. The
    // SYN is acknowledged as r.seq() + 1, since a SYN takes up one sequence number.
    FakeClock::on_wait = [&] {
        for (auto &r : recv_all())
            if (r.flags() == TCP_FLAG_SYN)
                send(from_peer(r.seg().sport, TCP_FLAG_SYN | TCP_FLAG_ACK, 9000, r.seq() + 1));
    };
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(kPeer);
    to.sin_port = htons(kPeerPort);
    EXPECT_EQ(tcpou_connect(s, &to, sizeof to), 0);
    // No tcpou_bind() came first, so the engine picked the local port itself.
    EXPECT_EQ(s->conn->local_port, 1025);
    EXPECT_NE(diag().find("<sock_wait_established:1580>established\n"), std::string::npos);
}

TEST_F(Socket, ListenTimeoutIsTheOpenTimeoutWithinSixteenBits) {
    // The limit is a clamp and not a cut to the low bits: 70000 becomes 65535, where a cut would
    // give 4464, and -5 becomes 0 instead of 65531.
    const std::pair<int, uint32_t> cases[] = {{3000, 3000}, {70000, 65535}, {0, 0}, {-5, 0}};
    for (auto [open_timeout, want] : cases) {
        TcpouSocket *s = tcpou_open(nullptr);
        sockaddr_in b{};
        b.sin_port = htons(65432);
        tcpou_bind(s, &b);
        set(s, TCPOU_OPT_OPEN_TIMEOUT, open_timeout);
        tcpou_listen(s, 5);
        // A time-out of 0 means no deadline, stored as 0 and not as the current time, which would
        // already have expired.
        EXPECT_EQ(s->conn->conn_deadline, want ? get_time() + want : 0u) << open_timeout;
        tcpou_close(s);
    }
}

TEST_F(Socket, AcceptTimesOutAndListenTimeoutIsTheOpenTimeout) {
    TcpouSocket *s = tcpou_open(nullptr);
    sockaddr_in b{};
    b.sin_port = htons(65432);
    tcpou_bind(s, &b);
    set(s, TCPOU_OPT_OPEN_TIMEOUT, 3000);
    tcpou_listen(s, 5);
    EXPECT_EQ(s->conn->conn_deadline, get_time() + 3000);
    sockaddr_in from{};
    socklen_t len = 0;
    // No SYN arrives, so accept waits until the deadline of 3000 has passed and then fails.
    EXPECT_EQ(tcpou_accept(s, &from, &len), -1);
    EXPECT_EQ(len, 0u);
}

TEST_F(Socket, ReadReturnsBufferedDataThenEndOfStream) {
    TcpouSocket *s = accept_peer();
    peer_data(s, std::vector<uint8_t>(50, 'x'));
    // This tick moves ack_num on by the 50 bytes. The FIN below takes its number from there, so
    // without the tick it would claim the place of the data.
    tcp_tick(s->conn);
    send(from_peer(65432, TCP_FLAG_FIN | TCP_FLAG_ACK, s->conn->ack_num, s->conn->seq_num));
    tcp_tick(s->conn);
    char buf[100];
    // The FIN has been processed by now, yet the 50 bytes are delivered first; only the empty
    // buffer after them reads as 0.
    EXPECT_EQ(tcpou_read(s, buf, sizeof buf), 50);
    EXPECT_EQ(tcpou_read(s, buf, sizeof buf), 0);
}

// An owner that closes as soon as it sees the end of stream must still
// answer the peer's FIN with its own, or the peer waits for it in vain.
TEST_F(Socket, CloseRightAfterEndOfStreamStillSendsFin) {
    TcpouSocket *s = accept_peer();
    send(from_peer(65432, TCP_FLAG_FIN | TCP_FLAG_ACK, s->conn->ack_num, s->conn->seq_num));
    char buf[10];
    // No tick came before this, so the read itself has to take in the FIN from the UDP socket.
    EXPECT_EQ(tcpou_read(s, buf, sizeof buf), 0);
    tcpou_close(s);
    bool fin = false;
    for (auto &r : recv_all())
        fin |= (r.flags() & TCP_FLAG_FIN) != 0;
    EXPECT_TRUE(fin);
}

TEST_F(Socket, ReadTimeoutClosesConnection) {
    TcpouSocket *s = accept_peer();
    set(s, TCPOU_OPT_READ_TIMEOUT, 15000);
    uint32_t start = get_time();
    char buf[100];
    // With no data the read gives up after 15000 and starts an orderly close: the state is
    // FIN_WAIT_1 and a FIN goes out, not a reset. The entry keeps its connection, so the owner
    // still has to call tcpou_close().
    EXPECT_EQ(tcpou_read(s, buf, sizeof buf), -1);
    EXPECT_GE(get_time() - start, 15000u);
    EXPECT_LT(get_time() - start, 16000u);
    EXPECT_NE(diag().find("<tcpou_read:254>status=-1\n"), std::string::npos);
    EXPECT_EQ(s->conn->state, TCP_FIN_WAIT_1);
    bool fin = false;
    for (auto &r : recv_all())
        fin |= (r.flags() & TCP_FLAG_FIN) != 0;
    EXPECT_TRUE(fin);
}

TEST_F(Socket, ReadOfResetConnectionIsEndOfStream) {
    TcpouSocket *s = accept_peer();
    // The reset is numbered ack_num because one that doesn't fit the receive window is ignored.
    send(from_peer(65432, TCP_FLAG_RST, s->conn->ack_num, 0));
    char buf[10];
    EXPECT_EQ(tcpou_read(s, buf, sizeof buf), 0);
}

TEST_F(Socket, ReadDecryptsWhenEncryptionIsOn) {
    TcpouSocket *s = accept_peer();
    enc = 1;
    const char plain[] = "GET /snapshot.cgi";
    char *frame = nullptr;
    // The frame is allocated by kiv_encrypt() and handed over through the pointer, so it is
    // released with free() once its bytes are copied. The result is the frame's length; the
    // terminating zero of plain is not encrypted.
    int n = kiv_encrypt(&frame, 0, plain, sizeof plain - 1);
    ASSERT_GT(n, 0);
    peer_data(s, std::vector<uint8_t>(frame, frame + n));
    free(frame);
    char buf[256];
    ASSERT_EQ(tcpou_read(s, buf, sizeof buf), static_cast<int>(sizeof plain - 1));
    EXPECT_EQ(std::string(buf, sizeof plain - 1), plain);

    peer_data(s, std::vector<uint8_t>(20, 'z')); // not a cipher frame
    // A frame that can't be decrypted costs only this read. The result is -1 as for a time-out,
    // but here the connection stays established.
    EXPECT_EQ(tcpou_read(s, buf, sizeof buf), -1);
    EXPECT_NE(diag().find("<tcpou_read:247>In tcpou_read(), kiv_decrypt() failed! (errno = -1)\n"),
              std::string::npos);
    EXPECT_EQ(s->conn->state, TCP_ESTABLISHED); // stays open

    // The peer's close still reads as end of stream.
    send(from_peer(65432, TCP_FLAG_FIN | TCP_FLAG_ACK, s->conn->ack_num, s->conn->seq_num));
    EXPECT_EQ(tcpou_read(s, buf, sizeof buf), 0);
    const std::string d = diag();
    // One such message is due, from the 'z' frame. The outer search begins just past its start, so
    // only a second message would match.
    EXPECT_EQ(d.find("kiv_decrypt() failed", d.find("kiv_decrypt() failed") + 1), std::string::npos)
        << "end of stream reported as a decryption failure";
}

TEST_F(Socket, WriteResults) {
    TcpouSocket *s = accept_peer();
    std::vector<uint8_t> data(5000, 3);
    set(s, TCPOU_OPT_WRITE_TIMEOUT, 2000);
    // Room for 4096 only and no acknowledgement: the deadline cuts it short.
    EXPECT_EQ(tcpou_write(s, data.data(), 5000), 4096);
    // No room at all before the deadline.
    EXPECT_EQ(tcpou_write(s, data.data(), 10), 0); // the deadline above closed it
    // A second connection is needed because the first one is closed. Together the calls show three
    // results: a short count when part of the data fitted, 0 on a closed connection, and -1 when
    // the deadline passes with nothing queued.
    TcpouSocket *t = accept_peer(65431);
    // Marks the send buffer as full without sending anything, so there is no data in flight whose
    // acknowledgement could make room.
    t->conn->tx_len = 4096;
    set(t, TCPOU_OPT_WRITE_TIMEOUT, 500);
    EXPECT_EQ(tcpou_write(t, data.data(), 10), -1);
}

TEST_F(Socket, CloseSendsFinThenResetAndFreesEntry) {
    TcpouSocket *s = accept_peer();
    // The peer never answers the FIN, so close doesn't end with an orderly exchange: the last
    // segment is a reset. Others may lie between, hence only the first and last are compared.
    EXPECT_EQ(tcpou_close(s), 0);
    auto out = recv_all();
    ASSERT_GE(out.size(), 2u);
    EXPECT_EQ(out[0].flags(), TCP_FLAG_FIN | TCP_FLAG_ACK);
    EXPECT_EQ(out.back().flags(), TCP_FLAG_RST | TCP_FLAG_ACK);
    EXPECT_EQ(s->in_use, 0);
    EXPECT_EQ(s->conn, nullptr);
    EXPECT_EQ(conn_list, nullptr);
    char buf[4];
    EXPECT_EQ(tcpou_read(s, buf, sizeof buf), -1); // no use after close
}

TEST_F(Socket, PollArgumentsAndSinglePass) {
    TcpouSocket *s = accept_peer();
    // The last field starts as 0x7777 to prove that poll writes 0 into it even when nothing is
    // ready.
    TcpouPollItem item{s, 1, 0x7777};
    EXPECT_EQ(tcpou_poll(nullptr, 1, 0), -1);
    EXPECT_EQ(tcpou_poll(&item, 0, 0), 0);
    EXPECT_EQ(tcpou_poll(&item, 1, 0), 0);
    EXPECT_EQ(item.revents, 0);
    int saved = tcpou_udp_fd;
    // Poll fails without the UDP descriptor. The saved value goes back at the end because closing
    // the socket in TearDown() still has to send.
    tcpou_udp_fd = -1;
    EXPECT_EQ(tcpou_poll(&item, 1, 0), -1);
    tcpou_udp_fd = saved;
}

TEST_F(Socket, PollWakesOnDataForThatItemOnly) {
    TcpouSocket *a = accept_peer(65432);
    TcpouSocket *b = accept_peer(65431);
    uint32_t sent_at = 0;
    // Delivers the data once, in the middle of the blocked poll. sent_at is both the once-only
    // guard and the time from which the wake-up delay is measured.
    FakeClock::on_wait = [&] {
        if (get_time() >= 5000 && sent_at == 0) {
            peer_data(b, {1, 2, 3});
            sent_at = get_time();
        }
    };
    TcpouPollItem items[2] = {{a, 1, 0}, {b, 1, 0}};
    EXPECT_EQ(tcpou_poll(items, 2, 30000), 1);
    EXPECT_EQ(items[0].revents, 0);
    EXPECT_EQ(items[1].revents, TCPOU_POLLIN);
    ASSERT_NE(sent_at, 0u);
    EXPECT_LE(get_time() - sent_at, 10u);
}

TEST_F(Socket, PollTimesOutAndCountsResetSocketsAsReady) {
    TcpouSocket *a = accept_peer(65432);
    TcpouPollItem item{a, 1, 0};
    uint32_t start = get_time();
    EXPECT_EQ(tcpou_poll(&item, 1, 2000), 0);
    EXPECT_GE(get_time() - start, 2000u);
    EXPECT_LT(get_time() - start, 2100u);
    send(from_peer(65432, TCP_FLAG_RST, a->conn->ack_num, 0));
    // A reset connection counts as readable, so that its owner goes on to read and gets the end of
    // stream instead of waiting for the time-out.
    EXPECT_EQ(tcpou_poll(&item, 1, 2000), 1);
    EXPECT_EQ(item.revents, TCPOU_POLLIN);
}

// SIGINT/SIGQUIT in a session process: "shutting down...", a reset to the
// peer, status 0 - whether the signal lands in a blocked read or outside
// any transport call.
TEST(SocketSignal, ShutdownOnSignal) {
    struct Case {
        int sig;
        bool in_read;
    } cases[] = {{SIGINT, true}, {SIGQUIT, true}, {SIGINT, false}};
    for (const auto &k : cases) {
        sockaddr_in eaddr{}, paddr{};
        int efd = udp_on(INADDR_LOOPBACK, &eaddr);
        int pfd = udp_on(INADDR_LOOPBACK, &paddr);
        int out[2], ready[2];
        ASSERT_EQ(pipe(out), 0);
        ASSERT_EQ(pipe(ready), 0);
        // Shutdown ends the whole process, so the engine runs in a child whose exit status and
        // standard output the test can collect. Both pipes exist before the fork and are shared.
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            dup2(out[1], STDOUT_FILENO);
            reset_engine_globals();
            tcpou_clock_reset();
            sockaddr_in local{};
            local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            tcpou_init(efd, &local);
            TcpouSocket *s = tcpou_open(&paddr);
            int t = 5000;
            tcpou_ioctl(s, TCPOU_OPT_OPEN_TIMEOUT, &t);
            sockaddr_in to = paddr;
            to.sin_port = htons(65433);
            // The exit codes 3, 4 and 5 tell which step went wrong; only an exit through the
            // signal path gives the 0 checked below.
            if (tcpou_connect(s, &to, sizeof to) != 0)
                _exit(3);
            // Tells the parent that the connection is established. Without this byte the signal
            // could arrive during connect, which is neither of the two cases.
            if (write(ready[1], "r", 1) != 1)
                _exit(4);
            if (k.in_read) {
                char buf[16];
                tcpou_read(s, buf, sizeof buf); // no deadline
            } else {
                for (;;)
                    pause();
            }
            _exit(5);
        }
        // The test plays the peer: answer the SYN.
        pollfd p{pfd, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 5000), 1);
        uint8_t d[2048];
        ssize_t n = recv(pfd, d, sizeof d, 0);
        tcpou::Segment syn;
        ASSERT_EQ(tcpou::parse_segment(tcpou::Bytes(d, static_cast<size_t>(n)), syn),
                  tcpou::WireError::none);
        // The answer mirrors the SYN: addresses and ports change places, and the acknowledgement
        // is the SYN's number plus one.
        tcpou::SegmentFields f;
        f.src = syn.dst;
        f.dst = syn.src;
        f.sport = syn.dport;
        f.dport = syn.sport;
        f.flags = TCP_FLAG_SYN | TCP_FLAG_ACK;
        f.seq = 100;
        f.ack = syn.seq + 1;
        f.window = 4096;
        std::vector<uint8_t> pkt(1514, 0);
        int total = tcpou::build_segment(pkt.data(), f);
        sendto(pfd, pkt.data(), static_cast<size_t>(std::max(total + 14, 60)), 0,
               reinterpret_cast<sockaddr *>(&eaddr), sizeof eaddr);
        char r;
        ASSERT_EQ(read(ready[0], &r, 1), 1);
        usleep(50000); // let the child settle into its wait
        kill(pid, k.sig);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status)) << k.sig;
        EXPECT_EQ(WEXITSTATUS(status), 0) << k.sig;
        bool reset = false;
        // The child has exited, so all it sent is already queued and a poll without waiting is
        // enough to drain it.
        while (poll(&p, 1, 0) == 1) {
            n = recv(pfd, d, sizeof d, 0);
            tcpou::Segment s;
            if (tcpou::parse_segment(tcpou::Bytes(d, static_cast<size_t>(n)), s) ==
                tcpou::WireError::none)
                reset |= (s.flags & TCP_FLAG_RST) != 0;
        }
        EXPECT_TRUE(reset) << k.sig << " in_read=" << k.in_read;
        // With the child gone, this is the last write end. Closing it lets the read below return 0
        // if nothing was printed, instead of blocking for good.
        close(out[1]);
        char text[256] = {};
        ssize_t got = read(out[0], text, sizeof text - 1);
        EXPECT_GT(got, 0);
        EXPECT_STREQ(text, "shutting down...\n");
        for (int fd : {efd, pfd, out[0], ready[0], ready[1]})
            close(fd);
    }
}

} // namespace
