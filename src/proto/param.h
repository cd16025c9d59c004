// Param messages: the cloud protocol's XML texts, their byte-rotation
// codec on the wire, and the flattened key/value table receivers read.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { PARAM_MAX_ENTRIES = 100, PARAM_TEXT_CAP = 384 };

struct ParamEntry {
    char key[PARAM_TEXT_CAP];   // "element.attribute"
    char value[PARAM_TEXT_CAP]; // attribute text, references resolved
};

struct ParamTable {
    int ix; // entries in use, 0..100
    struct ParamEntry entries[PARAM_MAX_ENTRIES];
};

// Shift for a fresh message, 1..7 (from /dev/urandom, else the clock).
unsigned char choose_random_shiftnum(void);

unsigned char rrotate(unsigned char byte, int count);
unsigned char lrotate(unsigned char byte, int count);

// In place. The decoder empties the buffer (byte 0 := 0) for a shift
// outside 0..7, which is how a message with a foreign first byte is ignored.
void rEncodeBytes(char *buf, int len, int shift);
void lDecodeBytes(char *buf, int len, int shift);

// snprintf into buf, then encode the stored bytes with a fresh shift.
// Returns the number of bytes to send (at most cap - 1).
int mk_param(char *buf, int cap, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

// The receiver's rule: shift = first byte - '<'. Decodes len bytes in place.
void param_decode(char *buf, int len);

// Flattens the first len bytes of text (altered in place) into table.
// Always returns 0; a text that is not XML leaves the table empty.
int parse_xml(char *text, int len, struct ParamTable *table);

// 0 and the value (cut to cap - 1, terminated) when key is present;
// -1 with dst untouched when it is not.
int get_value(const struct ParamTable *table, const char *key, char *dst, int cap);

// Escapes &, <, >, " and ' for an XML attribute value. Returns the escaped
// length, or -1 (and an empty dst) when it does not fit in cap bytes.
// A text without those characters is copied unchanged.
int xml_escape_attr(const char *in, char *dst, size_t cap);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
#include <string>
#include <string_view>
// Masks the values of password-like query parameters (pwd=, passwd=,
// password=, ...) and the password of a URL's user information
// ("scheme://user:password@host"), so that a logged URL does not disclose
// them.
std::string mask_query_secrets(std::string_view text);
#endif
