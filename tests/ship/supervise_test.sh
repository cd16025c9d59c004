#!/bin/sh
# The agent's supervisor: supervise_test.sh SUPERVISOR
# Its restart policy runs on a fake clock: the fake agent plays a list of
# runs ("status:seconds"), each moving the clock on by its length, and a
# fake sleep notes each wait and moves the clock on by it. Then a real run:
# sessions the agent forked outlive its end and the supervisor's stop.
set -u
sup=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail=0
ok() { echo "ok   $*"; }
bad() {
    echo "FAIL $*"
    fail=1
}

mkdir "$tmp/bin"
cat >"$tmp/bin/sleep" <<'EOF'
#!/bin/sh
echo "$1" >>"$FAKE_DIR/waits"
read -r t _ <"$FAKE_DIR/clock"
echo "$((t + $1)) 0" >"$FAKE_DIR/clock"
EOF
cat >"$tmp/agent" <<'EOF'
#!/bin/sh
n=$(cat "$FAKE_DIR/n")
echo $((n + 1)) >"$FAKE_DIR/n"
run=$(echo "$FAKE_RUNS" | cut -d' ' -f$((n + 1)))
if [ -z "$run" ]; then
    kill -TERM $PPID
    exec /bin/sleep 30
fi
read -r t _ <"$FAKE_DIR/clock"
echo "$((t + ${run#*:})) 0" >"$FAKE_DIR/clock"
case ${run%:*} in
kill) kill -KILL $$ ;;
*) exit "${run%:*}" ;;
esac
EOF
chmod +x "$tmp/bin/sleep" "$tmp/agent"

# name | runs (status:seconds) | the waits before each next start
while IFS='|' read -r name runs want; do
    [ -n "$name" ] || continue
    d=$tmp/case
    rm -rf "$d"
    mkdir "$d"
    echo 0 >"$d/n"
    echo "1000 0" >"$d/clock"
    : >"$d/waits"
    FAKE_DIR=$d FAKE_RUNS=$runs KIVAGENT_SUPERVISE_CLOCK=$d/clock PATH="$tmp/bin:$PATH" \
        timeout 20 sh "$sup" "$tmp/agent" 2>"$d/log"
    st=$?
    got=$(paste -sd' ' "$d/waits")
    if [ $st = 0 ] && [ "$got" = "$want" ]; then ok "$name"; else
        bad "$name: waits '$got', want '$want' (status $st)"
        cat "$d/log"
    fi
done <<'CASES'
designed ends restart at once|2:1141 2:1150 2:1300|
failures back off, doubling up to the cap|1:30 1:30 255:0 1:30 kill:2 0:0 2:3 1:30 1:30|5 10 20 40 80 160 300 300 300
a healthy run starts the back-off again|1:30 1:30 1:30 1:600 1:30 kill:60 1:5|5 10 20 5 10 5 10
a designed end starts the back-off again|1:30 1:30 1:30 2:1141 1:30 255:1 2:1200 kill:0|5 10 20 5 10 5
CASES

# The settings from the environment (the unit's file /etc/default/kivagent).
d=$tmp/case
rm -rf "$d"
mkdir "$d"
echo 0 >"$d/n"
echo "0 0" >"$d/clock"
: >"$d/waits"
FAKE_DIR=$d FAKE_RUNS="1:1 1:1 1:1 1:1 1:100 1:1" KIVAGENT_BACKOFF_MIN=2 KIVAGENT_BACKOFF_MAX=7 \
    KIVAGENT_HEALTHY_SEC=100 KIVAGENT_SUPERVISE_CLOCK=$d/clock PATH="$tmp/bin:$PATH" \
    timeout 20 sh "$sup" "$tmp/agent" 2>/dev/null
got=$(paste -sd' ' "$d/waits")
if [ "$got" = "2 4 7 7 2 4" ]; then ok "back-off settings"; else bad "back-off settings: waits '$got'"; fi
for v in 1.5 -3 x; do
    if KIVAGENT_BACKOFF_MIN=$v timeout 5 sh "$sup" true 2>"$tmp/err"; [ $? = 2 ] &&
        grep -q "whole seconds" "$tmp/err"; then :; else bad "back-off minimum '$v' was taken"; fi
done

# A real agent-like run: the first forks a session (re-parented, as the
# agent's double fork does) and ends as at its deadline (any run is long
# enough for one here); the second starts at once and stays. Stopping the
# supervisor stops the second, and the session goes on through both.
cat >"$tmp/forker" <<'EOF'
#!/bin/sh
if ! [ -e "$FAKE_DIR/session.pid" ]; then
    sh -c 'sh -c "echo \$\$ >\"$FAKE_DIR/session.tmp\"; mv \"$FAKE_DIR/session.tmp\" \"$FAKE_DIR/session.pid\"; exec /bin/sleep 60" </dev/null >/dev/null 2>&1 &'
    while ! [ -e "$FAKE_DIR/session.pid" ]; do /bin/sleep 0.01; done
    exit 2
fi
echo $$ >"$FAKE_DIR/second.pid"
exec /bin/sleep 60
EOF
chmod +x "$tmp/forker"
d=$tmp/real
mkdir "$d"
FAKE_DIR=$d KIVAGENT_SUPERVISE_STATUS=$d/status KIVAGENT_HEALTHY_SEC=0 sh "$sup" "$tmp/forker" 2>"$d/log" &
spid=$!
i=0
while ! { [ -s "$d/second.pid" ] && grep -q '^1 ' "$d/status"; } && [ $i -lt 500 ]; do
    /bin/sleep 0.01
    i=$((i + 1))
done
session=$(cat "$d/session.pid" 2>/dev/null)
second=$(cat "$d/second.pid" 2>/dev/null)
if [ -n "$second" ] && grep -q "ended with status 2 after [0-9]* s; starting it again in 0 s" "$d/log"; then
    ok "a designed end restarts the agent at once"
else
    bad "no second agent after a designed end"
    cat "$d/log"
fi
read -r restarts last pid <"$d/status"
[ "$restarts $last $pid" = "1 2 $second" ] || bad "status file: '$restarts $last $pid', want '1 2 $second'"
kill -TERM $spid
wait $spid
st=$?
i=0
while [ -n "$second" ] && kill -0 "$second" 2>/dev/null && [ $i -lt 500 ]; do
    /bin/sleep 0.01
    i=$((i + 1))
done
if [ $st = 0 ] && [ -n "$second" ] && ! kill -0 "$second" 2>/dev/null; then ok "a stop ends the agent"; else
    bad "a stop: status $st, agent $second still there"
fi
if [ -n "$session" ] && kill -0 "$session" 2>/dev/null; then ok "the session outlives the agent's end and the stop"; else
    bad "the session ended with the agent"
fi
[ -n "$session" ] && kill "$session" 2>/dev/null
[ -n "$second" ] && kill "$second" 2>/dev/null
exit $fail
