/* The lab commands' shared option conventions (C and C++).
 *
 * Every command parses its options with getopt_long and follows these
 * rules, so scripts and people can rely on them:
 *   -h, --help     usage on standard output, status 0
 *   --version      "NAME VERSION" on standard output, status 0
 *   a bad option or value: one line on standard error naming the option,
 *   then "Try 'NAME --help'.", status 2
 *   an address is parsed strictly and refused when bad, never replaced by
 *   "any".
 * A new command copies the pattern of an existing main file: a long option
 * table with KIV_CLI_HELP_OPTIONS, a switch on getopt_long's result with
 * KIV_CLI_HELP_CASES, and kiv_cli_bad_value for values. */
#ifndef KIV_LAB_COMMAND_LINE_H
#define KIV_LAB_COMMAND_LINE_H

#include <errno.h>
#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>

#ifndef KIV_VERSION
#define KIV_VERSION "unknown"
#endif

/* getopt_long's result for --version (no short form). */
#define KIV_CLI_VERSION 0x100

#define KIV_CLI_HELP_OPTIONS                                                                       \
    {"help", no_argument, NULL, 'h'}, {                                                            \
        "version", no_argument, NULL, KIV_CLI_VERSION                                              \
    }

/* The cases every command's option switch has. usage(FILE *) prints the
 * usage text; prog is the command's name. */
#define KIV_CLI_HELP_CASES(prog, usage)                                                            \
    case 'h':                                                                                      \
        usage(stdout);                                                                             \
        return 0;                                                                                  \
    case KIV_CLI_VERSION:                                                                          \
        printf("%s %s\n", prog, KIV_VERSION);                                                      \
        return 0;                                                                                  \
    default: /* getopt_long has named the option */                                                \
        return kiv_cli_usage_error(prog)

static inline int kiv_cli_usage_error(const char *prog) {
    fprintf(stderr, "Try '%s --help'.\n", prog);
    return 2;
}

/* "prog: bad value for --opt: 'value' (why)"; returns 2. */
static inline int kiv_cli_bad_value(const char *prog, const char *opt, const char *value,
                                    const char *why) {
    fprintf(stderr, "%s: bad value for %s: '%s' (%s)\n", prog, opt, value, why);
    return kiv_cli_usage_error(prog);
}

/* A whole decimal number from lo to hi; 0 when it is, -1 otherwise. */
static inline int kiv_cli_parse_long(const char *text, long lo, long hi, long *out) {
    char *end = NULL;
    long v;
    errno = 0;
    v = strtol(text, &end, 10);
    if (errno || end == text || *end || v < lo || v > hi)
        return -1;
    *out = v;
    return 0;
}

#endif
