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

// Reads a whole file ("-" or null for standard input). 0 or -1 with a
// message in err.
int kivtool_read_input(const char *path, std::string &out, std::string &err);

// Parses hex text (whitespace, "0x" prefixes and ':' separators allowed).
int kivtool_parse_hex(const std::string &text, std::string &out, std::string &err);

// Writes bytes to standard output; 0 or -1.
int kivtool_write_stdout(const void *data, size_t len);
