#!/bin/sh
# An administrative command behind HTTP Basic authentication.
body="ok user=$REMOTE_USER
"
printf 'Content-Type: text/plain\r\nContent-Length: %s\r\n\r\n%s' "$(printf %s "$body" | wc -c)" "$body"
