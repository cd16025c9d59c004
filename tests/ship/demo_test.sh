#!/bin/sh
# The demo's own bookkeeping, without its world: demo_test.sh SRC
#  - tools/demo counts the cloud server's registrations in its log (taken
#    out of the script and run on small logs);
#  - tools/demo.d/path reports kivview's status in its row (a fake kivview
#    that fails at once).
set -u
src=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail=0
ok() { echo "ok   $*"; }
bad() {
    echo "FAIL $*"
    fail=1
}

awk '/^registrations\(\) \{/ {on = 1} on {print} on && /}$/ {exit}' "$src/tools/demo" >"$tmp/registrations.sh"
[ -s "$tmp/registrations.sh" ] || bad "tools/demo has no registrations() to test"
line="cloud: registered KIVWORLD1 from 10.89.0.101:40000 (lan 192.168.89.10:40000)"
printf 'cloud: listening\n' >"$tmp/none.log"
printf '%s\ncloud: listening\n%s\n' "$line" "$line" >"$tmp/two.log"
# log | the count, and the status of the demo's test of it ("more than 0")
while IFS='|' read -r log want; do
    rm -f "$tmp/cloud.log"
    [ "$log" = missing ] || cp "$tmp/$log.log" "$tmp/cloud.log"
    got=$(bash -c '. "$0"; logs=$1; [ "$(registrations)" -gt 0 ]; t=$?; echo "$(registrations) test=$t"' \
        "$tmp/registrations.sh" "$tmp" 2>"$tmp/err")
    if [ "$got" = "$want" ] && ! [ -s "$tmp/err" ]; then ok "registrations in a $log log"; else
        bad "registrations in a $log log: '$got', want '$want'"
        cat "$tmp/err"
    fi
done <<'CASES'
missing|0 test=1
none|0 test=1
two|2 test=0
CASES

mkdir "$tmp/bin"
cat >"$tmp/bin/kivview" <<'EOF'
#!/bin/sh
echo "kivview: no camera KIVWORLD1 at the cloud server" >&2
exit 3
EOF
chmod +x "$tmp/bin/kivview"
for version in 030000 020900; do
    row=$(KIV_WORLD_CLOUD=10.89.0.10 KIV_WORLD_CAMERA=KIVWORLD1 PATH="$tmp/bin:$PATH" \
        timeout 20 sh "$src/tools/demo.d/path" "$version" p2p "$tmp/served.jpg" "$tmp" "row$version")
    case " $row " in
    *" status=3 "*) ok "a $version viewer's row has kivview's status" ;;
    *) bad "a $version viewer's row: '$row', want status=3" ;;
    esac
done
# A mistyped option stops the demo at once, before it installs, builds or
# asks for root, and says what it takes.
while IFS='|' read -r args says; do
    # shellcheck disable=SC2086 # the case's words
    out=$(timeout 20 bash "$src/tools/demo" $args 2>&1 </dev/null)
    st=$?
    case "$out" in
    *"$says"*) if [ $st = 2 ]; then ok "tools/demo $args refused"; else bad "tools/demo $args: status $st, want 2"; fi ;;
    *) bad "tools/demo $args: '$out', want '$says'" ;;
    esac
done <<'CASES'
--camera-arch mips|--camera-arch wants host or armhf, not 'mips'
--camera-arch|--camera-arch wants host or armhf
--cameras 2|unknown option '--cameras'; usage: tools/demo [--camera-arch host|armhf]
CASES
exit $fail
