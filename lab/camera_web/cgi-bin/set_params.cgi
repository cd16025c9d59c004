#!/bin/sh
# An administrative command behind HTTP Basic authentication.
printf 'Content-Type: text/plain\r\n\r\nok user=%s\n' "$REMOTE_USER"
