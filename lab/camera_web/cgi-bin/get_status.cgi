#!/bin/sh
# A camera status command: a few settings as script variables.
body=$(printf 'var alias="lab-camera";\nvar sys_ver="1.0.0";\nvar query="%s";\n_' "$QUERY_STRING")
body=${body%_}
printf 'Content-Type: text/plain\r\nContent-Length: %s\r\n\r\n%s' "$(printf %s "$body" | wc -c)" "$body"
