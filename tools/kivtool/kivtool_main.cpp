// kivtool: field tool for looking into captured protocol traffic.
#include "kivtool.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>
#include <vector>

namespace {
std::vector<KivtoolCommand> &commands() {
    static std::vector<KivtoolCommand> list;
    return list;
}

void usage(FILE *to) {
    fprintf(to, "usage: kivtool <command> [options]\ncommands:\n");
    for (const auto &c : commands())
        fprintf(to, "  %s\n", c.usage);
}
} // namespace

KivtoolRegistrar::KivtoolRegistrar(const KivtoolCommand &cmd) {
    commands().push_back(cmd);
}

int kivtool_read_input(const char *path, std::string &out, std::string &err) {
    FILE *f = stdin;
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
    bool bad = ferror(f);
    if (own)
        fclose(f);
    if (bad) {
        err = std::string(path ? path : "stdin") + ": read error";
        return -1;
    }
    return 0;
}

int kivtool_parse_hex(const std::string &text, std::string &out, std::string &err) {
    out.clear();
    int nibble = -1;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (isspace(static_cast<unsigned char>(c)) || c == ':')
            continue;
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
    if (nibble >= 0) {
        err = "not hex text: odd number of digits";
        return -1;
    }
    return 0;
}

int kivtool_write_stdout(const void *data, size_t len) {
    const char *p = static_cast<const char *>(data);
    while (len > 0) {
        ssize_t w = write(STDOUT_FILENO, p, len);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        p += w;
        len -= static_cast<size_t>(w);
    }
    return 0;
}

int main(int argc, char **argv) {
    if (argc < 2 || strcmp(argv[1], "help") == 0 || strcmp(argv[1], "--help") == 0) {
        usage(argc < 2 ? stderr : stdout);
        return argc < 2 ? 2 : 0;
    }
    for (const auto &c : commands())
        if (strcmp(c.name, argv[1]) == 0)
            return c.run(argc - 1, argv + 1);
    fprintf(stderr, "kivtool: unknown command '%s' (try 'kivtool help')\n", argv[1]);
    return 2;
}
