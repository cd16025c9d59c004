// Sub-command option parsing: the same getopt_long rules as every command
// (--opt VALUE and --opt=VALUE), with kivtool's own one-line complaints.
#include "kivtool.h"

#include <getopt.h>
#include <stdio.h>

int kivtool_parse_options(int argc, char **argv, const option *longs, const char **path,
                          int (*on_option)(void *ctx, int code, const char *value), void *ctx) {
    const char *cmd = argv[0];
    *path = nullptr;
    opterr = 0; // the complaints below name the sub-command
    optind = 0; // GNU getopt starts afresh: the main options were parsed already
    for (;;) {
        int c = getopt_long(argc, argv, "+:", longs, nullptr);
        if (c == -1)
            break;
        if (c == '?') {
            fprintf(stderr, "kivtool %s: unknown option '%s'\n", cmd, argv[optind - 1]);
            return 2;
        }
        if (c == ':') {
            fprintf(stderr, "kivtool %s: %s needs a value\n", cmd, argv[optind - 1]);
            return 2;
        }
        if (on_option(ctx, c, optarg) != 0)
            return 2;
    }
    for (int i = optind; i < argc; ++i) {
        if (*path) {
            fprintf(stderr, "kivtool %s: more than one input file\n", cmd);
            return 2;
        }
        *path = argv[i];
    }
    return 0;
}
