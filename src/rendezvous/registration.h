// Registration with the cloud server ("stage 1") and the presence step
// that keeps the camera on line between registrations.
#pragma once

#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

// Room for the whole registration message: every text in it is escaped,
// so a long model, name or customer text grows it well past 512 bytes.
enum { REG_STR_CAP = 8192, REG_ANSWER_CAP = 8192, REG_WAIT_MS = 10000, REG_ATTEMPTS = 3 };

// The last encoded registration message and its length, as sent.
extern char reg_str[REG_STR_CAP];
extern int reg_len;

// Zone names, indexed by zoneIndex.
extern const char zoneName[4][8];

// Seconds of rendezvous_clock (monotonic; tests drive it): the time
// reg_deadline is counted in.
long kiv_reg_now(void);

// Formats and encodes the registration message for state into buf (cap
// bytes). Returns its length, or -1 when it does not fit.
int kiv_build_register(char *buf, int cap, const char *state);

// Registers reg_sock with the cloud server reg_mst. Returns 0 once the
// server accepted; ends the process with status 1 after three failed
// attempts, and stops for good when the server answers "501".
int do_register(const char *state);

// The answer's status: 0 for "000", -1 otherwise; never returns for "501".
// text (len bytes, decoded) is altered.
int check_status(char *text, int len);

// 0 for "000", 501 for "501", -1 for anything else or no status.
int kiv_answer_status(char *text, int len);

// Performed on every silence of the cloud server: ends the process with
// status 2 once reg_deadline has passed, else sends the keep-alive from
// reg_sock to kaip, port 8765.
void kiv_presence_step(void);

#ifdef __cplusplus
}
#endif
