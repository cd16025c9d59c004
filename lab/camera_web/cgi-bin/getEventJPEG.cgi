#!/bin/sh
# The picture of the last event; larger than an ordinary answer buffer.
f="$KIV_MEDIA_DIR/event.jpg"
printf 'Content-Type: image/jpeg\r\nContent-Length: %s\r\n\r\n' "$(wc -c < "$f")"
exec cat "$f"
