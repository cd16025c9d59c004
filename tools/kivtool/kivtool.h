// Sub-command registry of kivtool: each command file adds itself.
#pragma once

#include <cstddef>
#include <string>

struct KivtoolCommand {
    const char *name;
    const char *usage;                 // one line, shown by "kivtool help"
    int (*run)(int argc, char **argv); // argv[0] is the sub-command name
};

// Registers a command at static-initialisation time.
struct KivtoolRegistrar {
    explicit KivtoolRegistrar(const KivtoolCommand &cmd);
};

// One sub-command option as getopt_long sees it: a long name, whether it
// takes a value, and the value getopt_long returns for it.
struct option;

// Parses a sub-command's options with getopt_long. on_option gets each
// option (its code and value) and returns 0, or 2 after naming the bad
// value; the one FILE operand, if any, goes to *path. Returns 0, or 2 after
// one line that names what was wrong.
int kivtool_parse_options(int argc, char **argv, const option *longs, const char **path,
                          int (*on_option)(void *ctx, int code, const char *value), void *ctx);

// Reads a whole file ("-" or null for standard input). 0 or -1 with a
// message in err.
int kivtool_read_input(const char *path, std::string &out, std::string &err);

// Parses hex text (whitespace, "0x" prefixes and ':' separators allowed).
int kivtool_parse_hex(const std::string &text, std::string &out, std::string &err);

// Writes bytes to standard output; 0 or -1.
int kivtool_write_stdout(const void *data, size_t len);
