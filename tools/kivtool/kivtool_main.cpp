// kivtool: field tool for looking into captured protocol traffic.
#include "kivtool.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <getopt.h>
#include <unistd.h>
#include <vector>

namespace {
// Picks a sub-command by name and runs it, and supplies the input, hex and output helpers the
// commands share. The command list is a static inside a function because registrars in other files
// add to it before main starts, in an order that is not fixed between files; it is built on first
// use, whichever comes first. main handles the global options, then looks up the name, answers a
// help request itself and otherwise returns the command's own result as the exit status.
std::vector<KivtoolCommand> &commands() {
    static std::vector<KivtoolCommand> list;
    return list;
}

// Lists the commands in the order they registered, which can change with the link order.
void usage(FILE *to) {
    fprintf(to, "usage: kivtool <command> [options]\n"
                "       kivtool (-h | --help | --version)\n"
                "commands (kivtool <command> --help for one):\n");
    for (const auto &c : commands())
        fprintf(to, "  %s\n", c.usage);
}
} // namespace

// The struct is copied but its strings are not, so name and usage must outlive the list; string
// literals do.
KivtoolRegistrar::KivtoolRegistrar(const KivtoolCommand &cmd) {
    commands().push_back(cmd);
}

// Appends to out without clearing it, so callers pass an empty string. On a read error, out may
// hold the part read so far.
int kivtool_read_input(const char *path, std::string &out, std::string &err) {
    FILE *f = stdin;
    // Set only for a file opened here, so standard input is left open.
    bool own = false;
    if (path && strcmp(path, "-") != 0) {
        f = fopen(path, "rb");
        if (!f) {
            err = std::string(path) + ": " + strerror(errno);
            return -1;
        }
        own = true;
    }
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        out.append(buf, n);
    // fread returns 0 at end of file and on error alike; ferror tells them apart and has to be
    // asked before fclose ends the use of f.
    bool bad = ferror(f);
    if (own)
        fclose(f);
    if (bad) {
        err = std::string(path ? path : "stdin") + ": read error";
        return -1;
    }
    return 0;
}

// Pairs hex digits into bytes, high digit first: "0x4a:4B" gives the two bytes 4A 4B. Empty or
// blank text succeeds with empty output; after a failure out may hold the bytes converted so far.
int kivtool_parse_hex(const std::string &text, std::string &out, std::string &err) {
    out.clear();
    // The high digit waiting for its partner, or -1 between bytes. Separators do not reset it, so
    // "4 a" is still one byte.
    int nibble = -1;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (isspace(static_cast<unsigned char>(c)) || c == ':')
            continue;
        // A prefix counts only between bytes. With a digit pending, the '0' is taken as the low
        // digit and the 'x' after it is an error.
        if (c == '0' && i + 1 < text.size() && (text[i + 1] == 'x' || text[i + 1] == 'X') &&
            nibble < 0) {
            ++i;
            continue;
        }
        int v;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        else {
            err = "not hex text: unexpected character at offset " + std::to_string(i);
            return -1;
        }
        if (nibble < 0) {
            nibble = v;
        } else {
            out += static_cast<char>(nibble << 4 | v);
            nibble = -1;
        }
    }
    // A digit left without a partner is an error; no zero is filled in for it.
    if (nibble >= 0) {
        err = "not hex text: odd number of digits";
        return -1;
    }
    return 0;
}

// Writes straight to the descriptor and so bypasses the stdio buffer; text printed with printf
// before it could come out after these bytes. A length of 0 succeeds without a write.
int kivtool_write_stdout(const void *data, size_t len) {
    const char *p = static_cast<const char *>(data);
    while (len > 0) {
        ssize_t w = write(STDOUT_FILENO, p, len);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        // write may accept fewer bytes than asked, for instance on a pipe, so the loop goes on
        // from where it stopped.
        p += w;
        len -= static_cast<size_t>(w);
    }
    return 0;
}

namespace {

// Needs an exact match, and the first registered wins if a name occurs twice. The pointer refers
// into the list and would be invalid if the list grew.
const KivtoolCommand *find_command(const char *name) {
    for (const auto &c : commands())
        if (strcmp(c.name, name) == 0)
            return &c;
    return nullptr;
}

// "kivtool CMD --help": the command's own usage line, before the command
// sees (and would refuse) the option.
bool asks_for_help(int argc, char **argv) {
    // Starts after the command name and stops at "--", so a file called "-h" can still be named
    // after it.
    for (int i = 1; i < argc && strcmp(argv[i], "--") != 0; ++i)
        if (strcmp(argv[i], "-h") == 0 || strcmp(argv[i], "--help") == 0)
            return true;
    return false;
}

} // namespace

int main(int argc, char **argv) {
    // Above any single-character code, so it cannot collide with a short option letter.
    enum { kVersion = 0x100 };
    static const option longs[] = {{"help", no_argument, nullptr, 'h'},
                                   {"version", no_argument, nullptr, kVersion},
                                   {nullptr, 0, nullptr, 0}};
    // "+": the options before the command are kivtool's, the rest the command's.
    for (int c; (c = getopt_long(argc, argv, "+h", longs, nullptr)) != -1;) {
        switch (c) {
        case 'h':
            usage(stdout);
            return 0;
        case kVersion:
            printf("kivtool %s\n", KIV_VERSION);
            return 0;
        default: // getopt_long has named the option
            fprintf(stderr, "Try 'kivtool --help'.\n");
            return 2;
        }
    }
    if (optind >= argc) {
        usage(stderr);
        return 2;
    }
    const char *name = argv[optind];
    // "help" is not a registered command, so it is caught before the lookup.
    if (strcmp(name, "help") == 0) {
        usage(stdout);
        return 0;
    }
    const KivtoolCommand *cmd = find_command(name);
    if (!cmd) {
        fprintf(stderr, "kivtool: unknown command '%s' (try 'kivtool --help')\n", name);
        return 2;
    }
    // The command sees its own name as argv[0]: for "kivtool decode --hex f" optind is 1 and it
    // gets three arguments.
    int sub_argc = argc - optind;
    char **sub_argv = argv + optind;
    if (asks_for_help(sub_argc, sub_argv)) {
        printf("usage: kivtool %s\n", cmd->usage);
        return 0;
    }
    return cmd->run(sub_argc, sub_argv);
}
