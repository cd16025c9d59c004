// kivtool decode / encode: the param message codec.
#include "kivtool.h"

#include "common/diag.h"
#include "rendezvous/param.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <getopt.h>
#include <memory>
#include <string>
#include <unistd.h>

namespace {

// Length of the well-formed UTF-8 sequence at s[i] that is not a C1
// control (those act as terminal commands too), or 0.
size_t printable_utf8(const std::string &s, size_t i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
    // Checked before the continuation bytes are read, so a sequence cut off by the end of the
    // string gives 0 instead of a read past it.
    if (n == 0 || i + n > s.size())
        return 0;
    // The mask keeps the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three, 0x07
    // for four. Each continuation byte then adds six bits, so E2 82 AC goes 0x2, 0x82, 0x20AC.
    unsigned cp = c & (0x7F >> n);
    for (size_t k = 1; k < n; ++k) {
        unsigned char t = static_cast<unsigned char>(s[i + k]);
        if ((t & 0xC0) != 0x80)
            return 0;
        cp = cp << 6 | (t & 0x3F);
    }
    // A value that would fit in fewer bytes is refused: E0 80 AF yields 0x2F, below 0x800. The
    // two-byte limit is 0xA0 and not 0x80 so that C1 controls fail as well, such as C2 85.
    bool shortest = (n == 2 && cp >= 0xA0) || (n == 3 && cp >= 0x800) ||
                    (n == 4 && cp >= 0x10000 && cp <= 0x10FFFF);
    bool surrogate = cp >= 0xD800 && cp <= 0xDFFF;
    return shortest && !surrogate ? n : 0;
}

// A decoded text as one line of output: control characters, bytes that
// are not UTF-8 and the backslash itself are written as escapes, so a
// value can neither start a line of its own nor command the terminal.
std::string escaped(const std::string &s) {
    std::string out;
    // Room for a backslash, 'x', two digits and the terminator.
    char hex[5];
    // The loop header does not advance i: an accepted sequence moves it by n, anything else by one
    // byte. After a bad lead byte the next byte is therefore examined afresh.
    for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) {
            if (size_t n = printable_utf8(s, i)) {
                out.append(s, i, n);
                i += n;
                continue;
            }
        }
        ++i;
        switch (c) {
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            // Covers the remaining controls, DEL and the high bytes that were not accepted above;
            // ESC comes out as \x1b.
            if (c < 0x20 || c >= 0x7F) {
                snprintf(hex, sizeof hex, "\\x%02x", c);
                out += hex;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out;
}

// Recovers the shift from the first byte, undoes it, prints the text line and then one key=value
// line per parsed entry. Returns 2 for bad options and 1 for input it cannot read or decode.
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
        if (kivtool_parse_hex(data, raw, err) != 0) {
            fprintf(stderr, "kivtool decode: %s\n", err.c_str());
            return 1;
        }
        data.swap(raw);
    }
    if (data.empty()) {
        fprintf(stderr, "kivtool decode: empty datagram\n");
        return 1;
    }
    // A message starts with '<' before encoding, so the distance of the first byte from '<' is the
    // shift. A first byte of '?' (0x3F) gives 0x3F - 0x3C = 3; the accepted range is 0x3C to 0x43.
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
    // One "<auth" anywhere replaces the whole line, not just that element.
    if (shown.find("<auth") != std::string::npos)
        shown = "(holds credentials, not shown)";
    printf("text: %s\n", escaped(shown).c_str());

    // Zeroed before parsing, so a parse that stores nothing leaves ix at 0 and no entries are
    // printed. The memset needs ParamTable to remain plain data.
    auto table = std::make_unique<ParamTable>();
    memset(table.get(), 0, sizeof *table);
    // The parser gets a writable copy with a zero byte after the text; the length passed to it
    // does not count that byte.
    std::string work = text;
    work.push_back('\0');
    // The parser's own trace goes to the bin: the tool prints its own lines.
    int saved = kiv_diag_fd;
    int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    kiv_diag_fd = devnull;
    parse_xml(work.data(), static_cast<int>(text.size()), table.get());
    // Restored before the close, so the global does not go on naming a closed descriptor.
    kiv_diag_fd = saved;
    if (devnull >= 0)
        close(devnull);
    for (int i = 0; i < table->ix; ++i) {
        const ParamEntry &e = table->entries[i];
        // The prefix includes the dot, so "auth.x" is masked and "author" is not. The key itself
        // is still printed; other values pass through the query masking.
        bool secret = strncmp(e.key, "auth.", 5) == 0;
        std::string v = secret ? std::string("***") : mask_query_secrets(e.value);
        printf("%s=%s\n", escaped(e.key).c_str(), escaped(v).c_str());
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

const KivtoolRegistrar reg_decode({"decode", "decode [FILE] [--hex]   decode one captured datagram",
                                   decode});
const KivtoolRegistrar reg_encode({"encode", "encode [FILE] [--shift N]   encode a param message",
                                   encode});

} // namespace
