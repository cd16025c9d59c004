/* Sample camera plugin whose every call can be observed.
 *
 * Each call appends one line to the file named by $KIV_SAMPLE_PLUGIN_LOG
 * (when set). libInit returns $KIV_SAMPLE_PLUGIN_INIT (default 0), so a
 * failing initialisation can be staged. The plugin reads the agent's
 * globals by name, as a camera plugin does.
 */
#include "common/globals.h"
#include "proto/plugin_abi.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define EXPORT __attribute__((visibility("default")))

static void note(const char *line) {
    const char *path = getenv("KIV_SAMPLE_PLUGIN_LOG");
    if (!path || !*path)
        return;
    FILE *f = fopen(path, "a");
    if (!f)
        return;
    fprintf(f, "%s\n", line);
    fclose(f);
}

EXPORT int libInit(PluginArg *arg) {
    const char *v = getenv("KIV_SAMPLE_PLUGIN_INIT");
    int rc = v ? atoi(v) : 0;
    note(arg ? "libInit with an argument" : "libInit");
    return rc;
}

EXPORT int getLibInfo(PluginArg *arg) {
    if (!arg || !arg->out || arg->outLen < 16)
        return -1;
    char *out = (char *)arg->out;
    strcpy(out, "2");
    strcpy(out + 8, "7");
    note("getLibInfo");
    return 0;
}

/* The status, and the identity the agent holds at that moment. */
EXPORT int setStatus(PluginArg *arg) {
    if (!arg || !arg->in || arg->inLen != 4)
        return -1;
    int status;
    memcpy(&status, arg->in, sizeof status);
    char line[256];
    snprintf(line, sizeof line, "setStatus %d id=%s name=%s http=%d rtsp=%d", status, ID, ipcamName,
             ipcamHttpPort, ipcamRtspPort);
    note(line);
    return 0;
}

/* Rewrites one CGI path: the viewers' old snapshot name to the camera's. */
EXPORT int mapCGI(PluginArg *arg) {
    static const char from[] = "/snapshot.cgi";
    static const char to[] = "/cgi-bin/snapshot.cgi";
    if (!arg || !arg->out || arg->outLen < 1)
        return -1;
    char *cmd = (char *)arg->out;
    char *at = strstr(cmd, from);
    if (!at)
        return 0;
    size_t head = (size_t)(at - cmd), tail = strlen(at + sizeof from - 1);
    if (head + sizeof to - 1 + tail + 1 > (size_t)arg->outLen)
        return 0;
    memmove(at + sizeof to - 1, at + sizeof from - 1, tail + 1);
    memcpy(at, to, sizeof to - 1);
    note("mapCGI rewrote /snapshot.cgi");
    return 0;
}

/* Admin requests carry their command after a 10-byte head (bytes 6 to 9
 * are the agent's marker); a bare command is taken too. Commands:
 *   GETNAME   the camera's name
 *   ECHO      the whole request back
 *   OVERLONG  claims an answer one byte longer than the area it was given
 *   NEGATIVE  claims an answer of -1 bytes, and success
 *   EMPTY     claims success with no answer at all
 */
static int is_command(const PluginArg *arg, const char *cmd) {
    size_t n = strlen(cmd);
    const char *in = (const char *)arg->in;
    if (arg->inLen >= (int)n && memcmp(in, cmd, n) == 0)
        return 1;
    return arg->inLen >= 10 + (int)n && memcmp(in + 10, cmd, n) == 0;
}

EXPORT int getAdmin(PluginArg *arg) {
    if (!arg || !arg->in || !arg->out)
        return -1;
    if (is_command(arg, "GETNAME")) {
        int n = snprintf((char *)arg->out, (size_t)arg->outLen, "NAME=%s", ipcamName);
        arg->outLen = n < arg->outLen ? n : arg->outLen;
        note("getAdmin GETNAME");
        return 0;
    }
    if (is_command(arg, "ECHO") && arg->inLen <= arg->outLen) {
        memcpy(arg->out, arg->in, (size_t)arg->inLen);
        arg->outLen = arg->inLen;
        note("getAdmin ECHO");
        return 0;
    }
    if (is_command(arg, "OVERLONG")) {
        arg->outLen += 1;
        note("getAdmin OVERLONG");
        return 0;
    }
    if (is_command(arg, "NEGATIVE")) {
        arg->outLen = -1;
        note("getAdmin NEGATIVE");
        return 0;
    }
    if (is_command(arg, "EMPTY")) {
        arg->outLen = 0;
        note("getAdmin EMPTY");
        return 0;
    }
    note("getAdmin unknown request");
    return -1;
}
