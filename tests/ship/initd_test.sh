#!/bin/sh
# The busybox init script under busybox's own sh and applets, with the
# real supervisor and a fake agent: initd_test.sh SRC
# start, a second start, respawn after the agent's end, restart, stop, a
# stop with nothing running, and a start without the camera's identity.
set -u
src=$1
bb=$(command -v busybox) || {
    echo "SKIP: busybox not installed"
    exit 77
}
tmp=$(mktemp -d)
fail=0
ok() { echo "ok   $*"; }
bad() {
    echo "FAIL $*"
    fail=1
}

# busybox's applets first, then the fake logger (the test's syslog).
mkdir "$tmp/bb" "$tmp/fake"
for a in $("$bb" --list); do ln -s "$bb" "$tmp/bb/$a"; done
rm -f "$tmp/bb/logger"
cat >"$tmp/fake/logger" <<'SH'
#!/bin/sh
while IFS= read -r line; do echo "$2: $line" >>"$FAKE_DIR/syslog"; done
SH
# Its first run ends by design (status 2), every later one stays up.
cat >"$tmp/fake/agent" <<'SH'
#!/bin/sh
echo "$$ $*" >>"$FAKE_DIR/starts"
n=$(wc -l <"$FAKE_DIR/starts")
echo "agent run $n"
[ "$n" = 1 ] && exit 2
exec sleep 1000
SH
chmod +x "$tmp/fake/logger" "$tmp/fake/agent"
sed -e "s|@KIV_INSTALLED_AGENT@|$tmp/fake/agent|" \
    -e "s|@KIV_INSTALLED_SUPERVISOR@|$src/packaging/kivagent-supervise|" \
    "$src/packaging/S99kivagent.in" >"$tmp/S99kivagent"
cat >"$tmp/defaults" <<EOF2
KIVAGENT_ID=CAM00001
KIVAGENT_SERVER=cloud.kiv.example
KIVAGENT_HEALTHY_SEC=0
KIVAGENT_SUPERVISE_STATUS=$tmp/status
EOF2
: >"$tmp/starts"
: >"$tmp/syslog"

export FAKE_DIR=$tmp KIVAGENT_DEFAULTS=$tmp/defaults KIVAGENT_PIDFILE=$tmp/kivagent.pid
export PATH="$tmp/bb:$tmp/fake"
initd() { "$tmp/bb/sh" "$tmp/S99kivagent" "$@" >"$tmp/out" 2>&1; }
# Polls for a condition, at most 10 s.
until_true() {
    i=0
    while ! eval "$1"; do
        [ $i -ge 100 ] && return 1
        sleep 0.1
        i=$((i + 1))
    done
}
alive() { kill -0 "$1" 2>/dev/null; }
agent_pid() { cut -d' ' -f3 "$tmp/status" 2>/dev/null; }
# Whatever still runs from this test's directory (a second supervisor a
# faulty start left behind, say).
cleanup() {
    for p in $(ps -o pid,args | grep -F "$tmp/" | grep -v grep | awk '{print $1}'); do
        [ "$p" != $$ ] && kill -KILL "$p" 2>/dev/null
    done
    rm -rf "$tmp"
}
trap cleanup EXIT

if initd start && grep -q "Starting kivagent: OK" "$tmp/out" && sup=$(cat "$tmp/kivagent.pid") && alive "$sup"; then
    ok "start: supervisor $sup"
else
    bad "start: $(cat "$tmp/out")"
    exit 1
fi
# The first run's end by design: started again at once, under the same supervisor.
if until_true '[ "$(wc -l <"$tmp/starts")" -ge 2 ]' && [ "$(cat "$tmp/kivagent.pid")" = "$sup" ] &&
    grep -q "CAM00001 cloud.kiv.example$" "$tmp/starts"; then
    ok "respawn after the agent's end"
else
    bad "respawn: starts '$(cat "$tmp/starts")'"
fi
if until_true 'grep -q "^kivagent: agent run 2$" "$tmp/syslog"' &&
    grep -q "^kivagent: agent run 1$" "$tmp/syslog" &&
    grep -q "^kivagent: kivagent-supervise: .* ended with status 2 .* again in 0 s$" "$tmp/syslog"; then
    ok "agent's and supervisor's output in the system log"
else
    bad "system log: $(cat "$tmp/syslog")"
fi

initd start
if grep -q "already running ($sup)" "$tmp/out" && [ "$(wc -l <"$tmp/starts")" = 2 ]; then
    ok "a second start leaves it be"
else
    bad "second start: $(cat "$tmp/out"); starts $(wc -l <"$tmp/starts")"
fi

until_true '[ -n "$(agent_pid)" ] && alive "$(agent_pid)"'
old_agent=$(agent_pid)
if initd restart && sup2=$(cat "$tmp/kivagent.pid") && [ "$sup2" != "$sup" ] && ! alive "$sup" &&
    ! alive "$old_agent" && alive "$sup2" && until_true '[ "$(wc -l <"$tmp/starts")" = 3 ]'; then
    ok "restart: new supervisor $sup2, old one and its agent gone"
else
    bad "restart: $(cat "$tmp/out")"
fi

until_true '[ "$(agent_pid)" != "$old_agent" ] && alive "$(agent_pid)"'
agent=$(agent_pid)
if initd stop && grep -q "Stopping kivagent: OK" "$tmp/out" && ! alive "$sup2" && ! alive "$agent" &&
    ! [ -e "$tmp/kivagent.pid" ]; then
    ok "stop: supervisor and agent gone, pid file removed"
else
    bad "stop: $(cat "$tmp/out")"
fi
if initd stop && grep -q "not running" "$tmp/out"; then ok "stop with nothing running: status 0"; else
    bad "second stop: $(cat "$tmp/out")"
fi
initd status
st=$?
[ $st = 3 ] && ok "status when stopped: 3" || bad "status when stopped: $st"

sed -i '/^KIVAGENT_ID=/d' "$tmp/defaults"
initd start
st=$?
if [ $st = 1 ] && grep -q "FAIL (KIVAGENT_ID and KIVAGENT_SERVER" "$tmp/out" && ! [ -e "$tmp/kivagent.pid" ] &&
    [ "$(wc -l <"$tmp/starts")" = 3 ]; then
    ok "start without an identity fails and starts nothing"
else
    bad "start without KIVAGENT_ID: status $st, $(cat "$tmp/out")"
fi
exit $fail
