#!/bin/sh
# tools/secret_grep on small planted logs: secret_grep_test.sh SRC
# Each case: a log line, the options, the exit status and the report
# wanted (empty: no output). The secret itself must never be printed.
set -u
src=$1
tool="$src/tools/secret_grep"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail=0
ok() { echo "ok   $*"; }
bad() {
    echo "FAIL $*"
    fail=1
}

printf 'cipher_key1 = 0A1B2C3D\ncipher_key3=77AA88BB\n' >"$tmp/kiv.conf"
printf '# world\nS3cr3tPa55\nadmin:wOrld9\n\nhunter\n' >"$tmp/secrets"
opts="--conf $tmp/kiv.conf --secrets $tmp/secrets"

# line planted as line 2 of logs/sub/agent.log | options | status | report
while IFS='|' read -r line use rc want; do
    rm -rf "$tmp/logs"
    mkdir -p "$tmp/logs/sub"
    printf 'first line\n%s\nlast line\n' "$line" >"$tmp/logs/sub/agent.log"
    printf 'nothing here\n' >"$tmp/logs/cloud.log"
    o=""
    [ "$use" = opts ] && o=$opts
    # shellcheck disable=SC2086 # the options are words
    got=$("$tool" $o "$tmp/logs" 2>&1)
    status=$?
    [ -n "$want" ] && want="$tmp/logs/sub/agent.log:2: holds $want"
    if [ "$status" -eq "$rc" ] && [ "$got" = "$want" ]; then ok "'$line' ($use)"; else
        bad "'$line' ($use): status $status, report '$got'; want $rc, '$want'"
    fi
    case $got in
    *S3cr3tPa55* | *wOrld9* | *0A1B2C3D* | *1A2B3C4D* | *YWRtaW46*) bad "'$line': the report shows the secret" ;;
    esac
done <<CASES
an ordinary line|none|0|
key 5E6F7A8B in a dump|none|1|cipher_key2 (default)
dump 39 43 30 44 31 45 32 46 here|none|1|cipher_key3 (default) (hex)
raw 3141324233433444|none|1|cipher_key1 (default) (hex)
the emulator says secret|none|1|the camera emulator's default password
secrets are fine as a word|none|0|
Authorization: Basic YWRtaW46c2VjcmV0|none|1|the camera emulator's default login:password (Base64)
configured key 0A1B2C3D|opts|1|cipher_key1 of $tmp/kiv.conf
configured key 0A1B2C3D without the file|none|0|
pw=S3cr3tPa55&x=1|opts|1|secret of $tmp/secrets:2
Basic YWRtaW46d09ybGQ5|opts|1|secret of $tmp/secrets:3 (Base64)
hunters gather|opts|0|
a hunter's password|opts|1|secret of $tmp/secrets:5
CASES

# More than one hit: one report each, in the files' order.
mkdir -p "$tmp/two"
printf '1A2B3C4D\nx\n1A2B3C4D\n' >"$tmp/two/a.log"
got=$("$tool" "$tmp/two")
if [ $? -eq 1 ] && [ "$(printf '%s\n' "$got" | grep -c 'a.log:[13]: holds cipher_key1')" = 2 ]; then
    ok "every hit reported"
else
    bad "every hit reported: '$got'"
fi

# Usage errors are not a clean result.
for args in "" "--conf $tmp/none $tmp/logs" "$tmp/none" "--bogus $tmp/logs"; do
    # shellcheck disable=SC2086
    "$tool" $args >/dev/null 2>&1
    status=$?
    if [ "$status" -eq 2 ]; then ok "usage '$args' exits 2"; else bad "usage '$args' exits $status"; fi
done
exit $fail
