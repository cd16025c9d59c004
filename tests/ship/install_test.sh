#!/bin/sh
# What `cmake --install` puts in place, from the build tree BUILD of the
# source tree SRC: install_test.sh SRC BUILD VERSION
set -u
src=$1 build=$2 version=$3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail=0
ok() { echo "ok   $*"; }
bad() {
    echo "FAIL $*"
    fail=1
}

prefix=$tmp/prefix
cmake --install "$build" --prefix "$prefix" >"$tmp/install.log" 2>&1 || {
    cat "$tmp/install.log"
    exit 1
}

# Exactly these files, nothing from the lab or the tests.
(cd "$prefix" && find . -type f -o -type l | sed 's|^\./||' | sort) >"$tmp/files"
cat >"$tmp/want" <<'LIST'
bin/kivtool
lib/systemd/system/kivagent.service
libexec/kiv/kivagent-supervise
sbin/kivagent
share/doc/kiv/LICENSE
share/doc/kiv/examples/S99kivagent
share/doc/kiv/examples/inittab.example
share/doc/kiv/examples/kiv.conf.example
share/doc/kiv/examples/kivagent.default
share/man/man1/kivtool.1
share/man/man5/kiv.conf.5
share/man/man8/kivagent.8
LIST
if diff -u "$tmp/want" "$tmp/files" >"$tmp/diff"; then ok "installed files"; else
    bad "installed files differ:"
    cat "$tmp/diff"
fi

# The installed programs run from where they landed.
if [ "$("$prefix/bin/kivtool" --version)" = "kivtool $version" ]; then ok "kivtool --version"; else bad "kivtool --version"; fi
# In an IPC namespace of its own it finds no camera segments: status 1.
if unshare --ipc true 2>/dev/null; then
    unshare --ipc "$prefix/sbin/kivagent" >/dev/null 2>"$tmp/agent.err"
    st=$?
    if [ $st = 1 ] && grep -q "SysInfo" "$tmp/agent.err"; then ok "installed kivagent runs"; else
        bad "installed kivagent without segments: status $st"
        cat "$tmp/agent.err"
    fi
else
    echo "SKIP installed kivagent run: no IPC namespace here"
fi

# The unit runs the installed agent under its supervisor, which restarts
# it (systemd would delay every designed end and kill the sessions with
# it), and a stop still ends the sessions within a bound.
unit=$prefix/lib/systemd/system/kivagent.service
supervisor=$prefix/libexec/kiv/kivagent-supervise
exec_line=$(sed -n 's/^ExecStart=//p' "$unit")
# shellcheck disable=SC2086 # its words
set -- $exec_line
if [ "${1-}" = "$supervisor" ] && [ -x "$supervisor" ] && [ "${2-}" = "$prefix/sbin/kivagent" ]; then
    ok "unit runs $prefix/sbin/kivagent under $supervisor"
else
    bad "unit's ExecStart is '$exec_line'"
fi
for key in Restart=always StartLimitIntervalSec=0 CapabilityBoundingSet=CAP_NET_ADMIN; do
    grep -q "^$key" "$unit" || bad "unit lacks $key"
done
kill_mode=$(sed -n 's/^KillMode=//p' "$unit")
case ${kill_mode:-control-group} in
control-group) ;;
*) bad "unit's KillMode=$kill_mode: a stop leaves the sessions running (process, none) or kills them without a SIGTERM (mixed)" ;;
esac
stop_timeout=$(sed -n 's/^TimeoutStopSec=//p' "$unit")
case $stop_timeout in
[1-9] | [1-9]s | [1-5][0-9] | [1-5][0-9]s) ok "a stop ends the unit's sessions within $stop_timeout" ;;
*) bad "unit's TimeoutStopSec='$stop_timeout': a stop waits on a session for too long" ;;
esac
grep -q '^PrivateIPC=yes' "$unit" && bad "unit hides the platform's shared memory (PrivateIPC)"
grep -q '^PrivateDevices=yes' "$unit" && bad "unit hides the tunnel device (PrivateDevices)"
# Every key must be one this machine's systemd knows: an unknown one is
# dropped with a warning, and what it meant to do is silently not done.
if command -v systemd-analyze >/dev/null; then
    MANPATH=$prefix/share/man systemd-analyze verify "$unit" >"$tmp/verify" 2>&1
    st=$?
    if [ $st = 0 ] && ! [ -s "$tmp/verify" ]; then ok "systemd-analyze verify ($(systemd --version 2>/dev/null | sed -n '1s/ (.*//p'))"; else
        bad "systemd-analyze verify ($st):"
        cat "$tmp/verify"
    fi
else
    echo "SKIP systemd-analyze verify: not installed"
fi
if grep -q "^::respawn:$supervisor $prefix/sbin/kivagent .*2>&1 | logger -t kivagent\$" "$prefix/share/doc/kiv/examples/inittab.example"; then
    ok "inittab respawn line"
else
    bad "inittab line does not run the installed agent under its supervisor, output to logger"
fi
initd=$prefix/share/doc/kiv/examples/S99kivagent
if [ -x "$initd" ] && grep -q "^KIVAGENT=$prefix/sbin/kivagent\$" "$initd" &&
    grep -q "^KIVAGENT_SUPERVISOR=$supervisor\$" "$initd"; then
    ok "init.d script runs the installed agent under its supervisor"
else
    bad "init.d script does not name the installed agent and supervisor"
fi

# Man pages format without warnings.
for m in man8/kivagent.8 man1/kivtool.1 man5/kiv.conf.5; do
    if command -v groff >/dev/null; then
        out=$(groff -man -ww -z "$prefix/share/man/$m" 2>&1)
        if [ -z "$out" ]; then ok "$m formats"; else bad "$m: $out"; fi
    fi
done

# The example settings file names every key the agent knows.
conf=$prefix/share/doc/kiv/examples/kiv.conf.example
keys=$(sed -n 's/^ *{"\([a-z0-9_]*\)", Kind::.*/\1/p' "$src/src/common/settings.cpp")
[ -n "$keys" ] || bad "no setting keys found in settings.cpp"
for k in $keys; do
    grep -q "^#$k=" "$conf" || bad "kiv.conf.example lacks $k"
done
ok "kiv.conf.example keys: $(echo $keys)"
# So does the settings file's man page.
for k in $keys; do
    grep -q "^\.B[IR] $k=" "$prefix/share/man/man5/kiv.conf.5" || grep -q "[ ,\"]$k=" "$prefix/share/man/man5/kiv.conf.5" ||
        bad "kiv.conf(5) lacks $k"
done

# The agent exports the plugin's names and nothing else of its own or of
# the libraries linked into it.
if command -v nm >/dev/null; then
    nm -D --defined-only "$prefix/sbin/kivagent" | awk '{print $NF}' | sort >"$tmp/exported"
    want=$(sed -n '/^extern[ \t]/{/[({]/d;s|//.*||;s/\[[^]]*\]//g;s/[ \t]*;.*//;s/.*[ \t*]//;p}' \
        "$src/src/common/globals.h" "$src/src/proto/plugin_abi.h" "$src/src/agent/plugin.h")
    for n in $want allocArg; do
        grep -qx "$n" "$tmp/exported" || bad "kivagent does not export $n"
    done
    extra=$(grep -E '^(_ZN4pugi|pugi|kiv_|param_|mk_param|_Z.*kiv)' "$tmp/exported")
    if [ -z "$extra" ]; then ok "kivagent exports $(echo $want | wc -w) globals and allocArg, no more of its own"; else bad "kivagent exports more: $extra"; fi
fi

# A package is staged with DESTDIR: paths inside name the final prefix.
DESTDIR=$tmp/stage cmake --install "$build" --prefix /usr >/dev/null 2>&1
if [ -x "$tmp/stage/usr/sbin/kivagent" ] &&
    grep -q '^ExecStart=/usr/libexec/kiv/kivagent-supervise /usr/sbin/kivagent ' \
        "$tmp/stage/usr/lib/systemd/system/kivagent.service"; then
    ok "DESTDIR staging"
else
    bad "DESTDIR staging"
fi
exit $fail
