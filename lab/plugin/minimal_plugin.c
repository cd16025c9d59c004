/* A plugin with the session-time entry points only; start-up finds no
 * libInit, getLibInfo or setStatus and skips them. */
#include "proto/plugin_abi.h"

#include <string.h>

__attribute__((visibility("default"))) int getAdmin(PluginArg *arg) {
    if (!arg || !arg->out || arg->outLen < 2)
        return -1;
    memcpy(arg->out, "OK", 2);
    arg->outLen = 2;
    return 0;
}
