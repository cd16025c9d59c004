// The agent's status file: what an operator asks of a running agent
// (registered? since when? which sessions?) without reading its log.
//
// The main process alone writes the file, whole, by rename. Each session
// process writes one small file of its own in the run directory beside it
// (the status file's path with ".d" appended): when it starts and, once
// more, when it ends. Nobody writes another's file, so there is no race;
// the main process folds ended sessions (and those whose process is gone)
// into the status file on each write and removes their files.
//
// Freshness: the file says when it was written on the machine's monotonic
// clock as well as the calendar, and a reader compares the monotonic
// reading with its own. A calendar step (NTP right after boot) therefore
// neither ages a live agent nor keeps a dead one young; a writer whose pid
// is gone is stale at once.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    // The main process writes at least once per keep-alive (every 20 s of
    // server silence); three missed ones mean it is no longer looking after
    // its registration.
    KIV_STATUS_FRESH_S = 60,
    KIV_STATUS_TEXT_CAP = 64,
};

// Main process. Nothing is written until the agent enables the file, so
// the pieces it is made of can run in tests without one.
void kiv_status_enable(void);
void kiv_status_set_state(const char *state); // "starting", "registered", "refused", "ending"
void kiv_status_registration(const char *server, unsigned local_port, const char *answer);
void kiv_status_keep_alive(void);
void kiv_status_from_server(void);
void kiv_status_session_started(void);
// Writes the file now (each call above writes it already). 0, or -1.
int kiv_status_write(void);

// Session process.
void kiv_status_session_begin(const char *viewer, const char *generation, const char *path);
void kiv_status_session_end(const char *reason, int64_t duration_ms, uint64_t bytes_in,
                            uint64_t bytes_out);

// The file's path (setting status_file; empty: no file).
const char *kiv_status_path(void);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
#include <string>
#include <utility>
#include <vector>

// For kivtool: the status file's fields in order, with the run
// directory's sessions folded in (read only): running ones as fields
// "session" = "PID VIEWER GENERATION PATH SINCE", a session ended since
// the last write as the last_end_* fields. 0, or -1 when there is no file.
// *fresh: the writer is alive and wrote within KIV_STATUS_FRESH_S on the
// monotonic clock.
int kiv_status_load(const std::string &path, std::vector<std::pair<std::string, std::string>> *fields,
                    bool *fresh);
#endif
