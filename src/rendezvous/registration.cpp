#include "rendezvous/registration.h"

#include "common/agent_status.h"
#include "common/clock.h"
#include "common/diag.h"
#include "common/globals.h"
#include "proto/message_codes.h"
#include "proto/param.h"
#include "rendezvous/cloud_source.h"
#include "rendezvous/punch.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

long long clock_ms() {
    timeval tv{};
    rendezvous_clock.now(&tv);
    return static_cast<long long>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

// Every text goes into an attribute value; 6 bytes per character covers
// the longest escape.
template <size_t N> struct Escaped {
    char text[N * 6 + 1];
    explicit Escaped(const char *in) { xml_escape_attr(in, text, sizeof text); }
};

// "From its second character on"; an empty text stays empty.
const char *from_second(const char *s) {
    return s[0] ? s + 1 : s;
}

constexpr char kRegisterFormat[] =
    "<param>\n<code value=\"%d\" />\n<model value=\"%s\" />\n<id value=\"%s\" />\n<type "
    "value=\"%s\" />\n<alias value=\"%s\" />\n<lanip value=\"%s\" />\n<lanport value=\"%d\" "
    "/>\n<sn value=\"%s\" />\n<encryption value=\"%d\" />\n<nattype value=\"%d\" />\n<devfwver "
    "value=\"%s#%s\" />\n<zone value=\"%s\" />\n<productid value=\"%s#%s#%s#%s\" />\n<customer "
    "value=\"%s\" />\n<devstate value=\"%s\" />\n</param>";

const char *zone_name() {
    return zoneIndex >= 0 && zoneIndex < 4 ? zoneName[zoneIndex] : zoneName[0];
}

// Waits up to REG_WAIT_MS for a datagram from the cloud server. Datagrams
// from anyone else are dropped and the wait goes on within the same limit.
// Returns the length (an empty datagram is an answer too, and fails the
// status check), kNoAnswer when nothing came, -1 for a receive error.
constexpr int kNoAnswer = -2;

// Why the latest attempt failed, for the line that gives up: an operator
// must tell a server that refuses from one that is not there.
char last_failure[160];
int wait_answer(char *buf, int cap) {
    long long until = clock_ms() + REG_WAIT_MS;
    for (;;) {
        long long left = until - clock_ms();
        if (left <= 0)
            return kNoAnswer;
        // The seam's wait already goes on through a finished child's signal.
        if (rendezvous_clock.wait_readable(reg_sock, static_cast<int>(left)) <= 0)
            return kNoAnswer;
        memset(buf, 0, static_cast<size_t>(cap));
        sockaddr_storage from{};
        socklen_t flen = sizeof from;
        ssize_t n = recvfrom(reg_sock, buf, static_cast<size_t>(cap - 1), 0,
                             reinterpret_cast<sockaddr *>(&from), &flen);
        if (n < 0)
            return -1;
        if (!kiv_from_cloud(reinterpret_cast<sockaddr *>(&from), flen, &reg_mst)) {
            kiv_note_foreign(__LINE__, reinterpret_cast<sockaddr *>(&from), flen);
            continue;
        }
        return static_cast<int>(n);
    }
}

} // namespace

extern "C" {
char reg_str[REG_STR_CAP];
int reg_len;
const char zoneName[4][8] = {"SG", "EU", "US", "JP"};
}

extern "C" long kiv_reg_now(void) {
    timeval tv{};
    rendezvous_clock.now(&tv);
    return static_cast<long>(tv.tv_sec);
}

extern "C" int kiv_build_register(char *buf, int cap, const char *state) {
    Escaped<sizeof ipcamModelDesc> model(ipcamModelDesc);
    Escaped<sizeof ID> id(ID);
    Escaped<sizeof ipcamName> alias(ipcamName);
    Escaped<sizeof ipcamFWVersion> fw(from_second(ipcamFWVersion));
    Escaped<sizeof ipcamHWVersion> hw(from_second(ipcamHWVersion));
    Escaped<sizeof customerID> customer(customerID);
    Escaped<sizeof ipcamState> st(state ? state : "");
    char lanip[INET_ADDRSTRLEN] = "0.0.0.0";
    inet_ntop(AF_INET, &reg_local.sin_addr, lanip, sizeof lanip);
    int n = mk_param(buf, cap, kRegisterFormat, CODE_REGISTER, model.text, id.text, "IPCamera",
                     alias.text, lanip, ntohs(reg_local.sin_port), "", enc ? 1 : 0, nattype,
                     fw.text, "030000", zone_name(), customer.text, model.text, hw.text, fw.text,
                     customer.text, st.text);
    // mk_param cuts at cap - 1; a message that filled the buffer was cut.
    return n >= cap - 1 ? -1 : n;
}

extern "C" int kiv_answer_status(char *text, int len) {
    static ParamTable table; // single-threaded; too large for a small stack
    table.ix = 0;
    parse_xml(text, len, &table);
    char status[40];
    if (get_value(&table, "status.value", status, sizeof status) != 0) {
        snprintf(last_failure, sizeof last_failure, "an answer without a status");
        return -1;
    }
    kiv_diag("<%d>status=%s\n", 329, kiv_escape(status).c_str());
    snprintf(last_failure, sizeof last_failure, "the server answered status %s",
             kiv_escape(status).c_str());
    kiv_status_registration(kaip, ntohs(reg_local.sin_port), status);
    if (strcmp(status, "000") == 0)
        return 0;
    if (strcmp(status, "501") == 0)
        return 501;
    return -1;
}

extern "C" int check_status(char *text, int len) {
    int rc = kiv_answer_status(text, len);
    if (rc == 501) {
        kiv_diag("<%d>the cloud server refused this camera for good (status 501); "
                 "registration stops here\n",
                 __LINE__);
        kiv_status_set_state("refused");
        // Alive and refused is not stale: an operator asking must still be
        // told why this camera is offline, so the file is written again
        // well within its freshness.
        for (int slept_ms = 0;; slept_ms += 1000) {
            rendezvous_clock.sleep_ms(1000);
            if (slept_ms % (KIV_STATUS_FRESH_S * 1000 / 2) == 0)
                kiv_status_write();
        }
    }
    return rc;
}

extern "C" int do_register(const char *state) {
    kiv_diag_syslog("[line:%d] zone: %s\n\n", 438, zone_name());
    kiv_diag_syslog("[line:%d] devState: %s\n\n", 439, state ? state : "");
    reg_len = kiv_build_register(reg_str, sizeof reg_str, state);
    if (reg_len < 0) {
        // Cannot happen with the identity capacities; refuse to send a cut message.
        kiv_diag("<%d>registration message does not fit %d bytes\n", __LINE__, REG_STR_CAP);
        exit(1);
    }
    auto answer = std::make_unique<char[]>(REG_ANSWER_CAP + 1);
    for (int attempt = 0; attempt < REG_ATTEMPTS; ++attempt) {
        kiv_diag("<%d>Sending register packet\n", 456);
        ssize_t sent = sendto(reg_sock, reg_str, static_cast<size_t>(reg_len), 0,
                              reinterpret_cast<const sockaddr *>(&reg_mst), sizeof reg_mst);
        if (sent != reg_len) {
            snprintf(last_failure, sizeof last_failure, "sending failed: %s",
                     sent < 0 ? strerror(errno) : "cut short");
            rendezvous_clock.sleep_ms(2000);
            continue;
        }
        int n = wait_answer(answer.get(), REG_ANSWER_CAP + 1);
        if (n == kNoAnswer) {
            snprintf(last_failure, sizeof last_failure, "no answer from %s within %d s", kaip,
                     REG_WAIT_MS / 1000);
            continue;
        }
        if (n < 0) {
            snprintf(last_failure, sizeof last_failure, "receiving failed: %s", strerror(errno));
            rendezvous_clock.sleep_ms(1000);
            continue;
        }
        param_decode(answer.get(), n);
        if (check_status(answer.get(), n) == 0) {
            kiv_status_set_state("registered");
            return 0;
        }
        rendezvous_clock.sleep_ms(200);
        // Calendar time here: the line is read next to other logs.
        // Past 2038 the seconds no longer fit a 32-bit camera's long.
        kiv_diag("<%d>%lld stage 1\n", 504, static_cast<long long>(kiv_clock.wall_s()));
    }
    kiv_diag("<%d>no registration after %d attempts (the last: %s); giving up\n", __LINE__,
             REG_ATTEMPTS, last_failure);
    kiv_status_set_state("ending");
    exit(1);
}

extern "C" void kiv_presence_step(void) {
    if (kiv_reg_now() > reg_deadline) {
        kiv_diag("<%d>registration deadline passed; ending\n", __LINE__);
        kiv_status_set_state("ending");
        exit(2);
    }
    static const unsigned char kKeepAlive[4] = {0x22, 0x16, 0x45, 0x80};
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(KIV_CLOUD_UDP_PORT);
    inet_pton(AF_INET, kaip, &to.sin_addr);
    sendto(reg_sock, kKeepAlive, sizeof kKeepAlive, 0, reinterpret_cast<const sockaddr *>(&to),
           sizeof to);
    kiv_status_keep_alive();
}
