#!/bin/sh
# A camera status command: a few settings as script variables.
printf 'Content-Type: text/plain\r\n\r\n'
printf 'var alias="lab-camera";\nvar sys_ver="1.0.0";\nvar query="%s";\n' "$QUERY_STRING"
