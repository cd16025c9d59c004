// The bytes of an older viewer's control connection as they arrive, handed
// out as whole control messages. One read of the transport is not one
// message: a read may end inside a message or hold several, and viewers
// may put white space (a line end, a blank) after each message, encoded
// with it or as it stands.
#pragma once

#include "session/command_loop.h"

namespace kiv_session {

enum { kCtrlTakeTooLong = -1, kCtrlTakeBadFrame = -2 };

struct CtrlStream {
    int n = 0; // bytes held
    char raw[2 * KIV_CTRL_MSG_CAP + 64];

    char *tail() { return raw + n; }
    int room() const { return static_cast<int>(sizeof raw) - n; }
    void added(int k) { n += k; }
    void clear() { n = 0; }

    // Hands out the decoded text of every whole message held (in order,
    // each decoded with its own shift) into buf, zero-terminated, and drops
    // their bytes. Plain messages: whatever precedes a message start (white
    // space between messages, stray bytes) is dropped as well; a message
    // starts where a byte gives a shift the codec accepts and the bytes
    // after it decode to the rest of "<param". enciphered: cipher frames,
    // each whole. Returns the text length (> 0); 0 when no message is
    // whole yet (n then tells whether part of one is held);
    // kCtrlTakeTooLong when the first message cannot fit cap - 1 bytes;
    // kCtrlTakeBadFrame when a frame cannot be deciphered. Both errors
    // leave the stream for the caller to clear.
    int take(char *buf, int cap, bool enciphered);
};

} // namespace kiv_session
