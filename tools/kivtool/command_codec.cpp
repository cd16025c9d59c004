// kivtool decode / encode: the param message codec.
#include "kivtool.h"

#include "hex_dump.h"

#include "common/diag.h"
#include "proto/param.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <getopt.h>
#include <memory>
#include <string>
#include <unistd.h>

namespace {

int decode(int argc, char **argv) {
    const char *path = nullptr;
    bool hex = false;
    static const option longs[] = {{"hex", no_argument, nullptr, 'x'}, {nullptr, 0, nullptr, 0}};
    if (kivtool_parse_options(
            argc, argv, longs, &path,
            [](void *ctx, int, const char *) {
                *static_cast<bool *>(ctx) = true;
                return 0;
            },
            &hex) != 0)
        return 2;
    std::string data, err;
    if (kivtool_read_input(path, data, err) != 0) {
        fprintf(stderr, "kivtool decode: %s\n", err.c_str());
        return 1;
    }
    if (hex) {
        std::string raw;
        if (kivtool_read_hex_dump(data, raw, err) != 0) {
            fprintf(stderr, "kivtool decode: %s\n", err.c_str());
            return 1;
        }
        data.swap(raw);
    }
    if (data.empty()) {
        fprintf(stderr, "kivtool decode: empty datagram\n");
        return 1;
    }
    // The camera's presence datagram is four raw bytes, not a message: in a
    // capture it is the most common datagram, so it is named, not refused.
    static const char kKeepAlive[] = {'\x22', '\x16', '\x45', '\x80'};
    if (data == std::string(kKeepAlive, sizeof kKeepAlive)) {
        printf("keep-alive: the camera's presence datagram to the cloud server (22 16 45 80, "
               "not a param message)\n");
        return 0;
    }
    int shift = static_cast<unsigned char>(data[0]) - '<';
    if (shift < 0 || shift > 7) {
        fprintf(stderr,
                "kivtool decode: first byte 0x%02x is not a param message ('<' plus a shift of "
                "0 to 7)\n",
                static_cast<unsigned char>(data[0]));
        return 1;
    }
    std::string text = data;
    lDecodeBytes(text.data(), static_cast<int>(text.size()), shift);
    printf("shift: %d\n", shift);
    // The text line shows what the wire carried, but never credentials.
    std::string shown = mask_query_secrets(text);
    if (shown.find("<auth") != std::string::npos)
        shown = "(holds credentials, not shown)";
    printf("text: %s\n", kiv_escape(shown).c_str());

    auto table = std::make_unique<ParamTable>();
    memset(table.get(), 0, sizeof *table);
    std::string work = text;
    work.push_back('\0');
    // The parser's own trace goes to the bin: the tool prints its own lines.
    int saved = kiv_diag_fd;
    int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    kiv_diag_fd = devnull;
    parse_xml(work.data(), static_cast<int>(text.size()), table.get());
    kiv_diag_fd = saved;
    if (devnull >= 0)
        close(devnull);
    for (int i = 0; i < table->ix; ++i) {
        const ParamEntry &e = table->entries[i];
        bool secret = strncmp(e.key, "auth.", 5) == 0;
        std::string v = secret ? std::string("***") : mask_query_secrets(e.value);
        printf("%s=%s\n", kiv_escape(e.key).c_str(), kiv_escape(v).c_str());
    }
    return 0;
}

// Strips trailing line ends, checks the message, shifts it in place and writes the raw bytes
// without adding a newline.
int encode(int argc, char **argv) {
    const char *path = nullptr;
    int shift = 0;
    static const option longs[] = {{"shift", required_argument, nullptr, 's'},
                                   {nullptr, 0, nullptr, 0}};
    if (kivtool_parse_options(
            argc, argv, longs, &path,
            [](void *ctx, int, const char *value) {
                char *end = nullptr;
                long v = strtol(value, &end, 10);
                // Refuses an empty value, trailing characters as in "3x", and numbers out of
                // range; an overflowing number is clamped by strtol and fails the range test. 0 is
                // refused because it marks "no shift given" below.
                if (!*value || *end || v < 1 || v > 7) {
                    fprintf(stderr, "kivtool encode: shift must be 1 to 7, not '%s'\n", value);
                    return 2;
                }
                *static_cast<int *>(ctx) = static_cast<int>(v);
                return 0;
            },
            &shift) != 0)
        return 2;
    std::string data, err;
    if (kivtool_read_input(path, data, err) != 0) {
        fprintf(stderr, "kivtool encode: %s\n", err.c_str());
        return 1;
    }
    // Done before the emptiness test, so input made up of line ends alone is refused as well. Line
    // ends inside the message stay.
    while (!data.empty() && (data.back() == '\n' || data.back() == '\r'))
        data.pop_back();
    // decode works out the shift from this character, so a message that starts with anything else
    // could not be decoded again.
    if (data.empty() || data[0] != '<') {
        fprintf(stderr, "kivtool encode: input must be a param message starting with '<'\n");
        return 1;
    }
    if (data.find('\0') != std::string::npos) {
        fprintf(stderr, "kivtool encode: input holds a zero byte\n");
        return 1;
    }
    if (shift == 0)
        shift = choose_random_shiftnum();
    rEncodeBytes(data.data(), static_cast<int>(data.size()), shift);
    if (kivtool_write_stdout(data.data(), data.size()) != 0) {
        perror("kivtool encode: write");
        return 1;
    }
    return 0;
}

const KivtoolRegistrar
    reg_decode({"decode",
                "decode [FILE] [--hex]   decode one captured datagram (--hex: hex "
                "text, an xxd dump or tcpdump -X of one packet)",
                decode});
const KivtoolRegistrar reg_encode({"encode", "encode [FILE] [--shift N]   encode a param message",
                                   encode});

} // namespace
