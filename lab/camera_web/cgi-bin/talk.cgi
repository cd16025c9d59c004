#!/bin/sh
# Two-way audio: the answer goes out at once, then the request body is
# stored as it arrives, until the client stops sending.
printf 'Content-Type: text/plain\r\n\r\ntalk open\n'
cat > "$KIV_AUDIO_FILE"
