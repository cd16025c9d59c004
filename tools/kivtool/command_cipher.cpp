// kivtool encrypt / decrypt: the payload cipher of the command channel, so
// that a captured frame can be opened (or made) in the field.
#include "kivtool.h"

#include "common/settings.h"
#include "crypto/payload_cipher.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <string>

namespace {

// Encrypts or decrypts one input and writes the raw result to standard output. Both sub-commands
// go through run, which parses the options, installs the keys, reads the input, converts hex text
// if asked and then calls the cipher. The keys come from --keys or from the settings, and they are
// set as state of the cipher library, so that step has to come before the cipher call. Option and
// key errors return 2; errors in reading, converting or writing the data return 1.
bool is_key(const std::string &k) {
    if (k.size() != 8)
        return false;
    for (char c : k)
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')))
            return false;
    return true;
}

// "K1,K2,K3" into the key slots; 0 or -1 with a message.
int keys_from_option(const char *cmd, const char *text) {
    std::string k[3];
    std::string s = text;
    // When there is no first comma, b takes npos as well, so no search starts from a + 1 on a
    // failed result.
    size_t a = s.find(','), b = a == std::string::npos ? a : s.find(',', a + 1);
    if (a == std::string::npos || b == std::string::npos ||
        s.find(',', b + 1) != std::string::npos) {
        fprintf(stderr, "kivtool %s: --keys needs three keys K1,K2,K3\n", cmd);
        return -1;
    }
    // With three keys of 8 characters the commas are at 8 and 17, so the middle key is substr(9,
    // 8) and the last starts at 18. An empty part is cut out here too and refused by is_key for
    // its length.
    k[0] = s.substr(0, a);
    k[1] = s.substr(a + 1, b - a - 1);
    k[2] = s.substr(b + 1);
    for (int i = 0; i < 3; ++i)
        if (!is_key(k[i])) {
            fprintf(stderr,
                    "kivtool %s: key %d must be exactly 8 hexadecimal-digit characters (0-9, "
                    "A-F)\n",
                    cmd, i + 1);
            return -1;
        }
    // Reached once all three keys have passed, so a bad third key does not leave the first two
    // installed.
    kiv_setKey(k[0].c_str(), k[1].c_str(), k[2].c_str());
    return 0;
}

// Loads the settings, then has the keys taken from them; the second step is not tried if the load
// failed. Returns 0, or -1 after a message.
int keys_from_settings(const char *cmd) {
    char err[1024] = "";
    if (kiv_settings_load(err, sizeof err) != 0) {
        fprintf(stderr, "kivtool %s: settings: %s", cmd, err);
        // The loader's text may be empty or may already end in a newline; one is added only where
        // it is lacking, so the message ends its line either way.
        if (!*err || err[strlen(err) - 1] != '\n')
            fputc('\n', stderr);
        return -1;
    }
    if (kiv_keys_from_settings() != 0) {
        fprintf(stderr, "kivtool %s: the configured cipher keys are not valid\n", cmd);
        return -1;
    }
    return 0;
}

// Shared body of both commands; encrypt picks the direction. The input bytes go to the cipher as
// read, so a trailing newline in a text file becomes part of the payload.
int run(int argc, char **argv, bool encrypt) {
    const char *cmd = argv[0];
    const char *path = nullptr;
    struct Given {
        // Points at the argument text itself, not a copy; null means --keys was not given and
        // selects the configured keys.
        const char *keys = nullptr;
        bool hex = false;
    } given;
    static const option longs[] = {{"keys", required_argument, nullptr, 'k'},
                                   {"hex", no_argument, nullptr, 'x'},
                                   {nullptr, 0, nullptr, 0}};
    if (kivtool_parse_options(
            argc, argv, longs, &path,
            [](void *ctx, int code, const char *value) {
                // A lambda that captures nothing can be passed as a plain function pointer, so its
                // results travel through ctx.
                Given *g = static_cast<Given *>(ctx);
                if (code == 'k')
                    g->keys = value;
                else
                    g->hex = true;
                return 0;
            },
            &given) != 0)
        return 2;
    const char *keys = given.keys;
    const bool hex = given.hex;
    if (keys ? keys_from_option(cmd, keys) != 0 : keys_from_settings(cmd) != 0)
        return 2;

    std::string data, err;
    if (kivtool_read_input(path, data, err) != 0) {
        fprintf(stderr, "kivtool %s: %s\n", cmd, err.c_str());
        return 1;
    }
    if (hex) {
        std::string raw;
        if (kivtool_parse_hex(data, raw, err) != 0) {
            fprintf(stderr, "kivtool %s: %s\n", cmd, err.c_str());
            return 1;
        }
        data.swap(raw);
    }
    // The cipher takes its length as int, so this test must stay ahead of the casts below.
    if (data.size() > INT_MAX / 2) {
        fprintf(stderr, "kivtool %s: input too large (%zu bytes)\n", cmd, data.size());
        return 1;
    }
    char *out = nullptr;
    int n = encrypt ? kiv_encrypt(&out, 0, data.data(), static_cast<int>(data.size()))
                    : kiv_decrypt(&out, 0, data.data(), static_cast<int>(data.size()));
    if (n < 0) {
        fprintf(stderr, "kivtool %s: failed (%d): %s\n", cmd, n, kiv_cipher_strerror(n));
        return 1;
    }
    // The cipher result is a malloc-style buffer of n bytes, written by length because it may hold
    // zero bytes, and released here once it has been written.
    int rc = kivtool_write_stdout(out, static_cast<size_t>(n));
    free(out);
    if (rc != 0) {
        perror("kivtool: write");
        return 1;
    }
    return 0;
}

int encrypt_cmd(int argc, char **argv) {
    return run(argc, argv, true);
}
int decrypt_cmd(int argc, char **argv) {
    return run(argc, argv, false);
}

// The constructor runs before main and puts the command in the list that main searches; nothing
// else refers to this object.
const KivtoolRegistrar reg_encrypt({"encrypt",
                                    "encrypt [FILE] [--hex] [--keys K1,K2,K3]   payload to cipher "
                                    "frame (configured keys unless --keys)",
                                    encrypt_cmd});
const KivtoolRegistrar reg_decrypt({"decrypt",
                                    "decrypt [FILE] [--hex] [--keys K1,K2,K3]   cipher frame to "
                                    "payload (configured keys unless --keys)",
                                    decrypt_cmd});

} // namespace
