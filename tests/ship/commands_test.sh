#!/bin/sh
# The commands' conventions, one table: --help, --version, a bad option, a
# bad value and a bad address. Arguments: NAME=PATH for each command.
set -u
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail=0
for a in "$@"; do
    eval "cmd_$(echo "${a%%=*}" | tr -c 'a-z0-9\n' '_')=\"${a#*=}\""
done
path() { eval "echo \"\${cmd_$(echo "$1" | tr -c 'a-z0-9\n' '_'):-}\""; }

# expect NAME STATUS STDOUT-PATTERN STDERR-PATTERN ARGS...
#   patterns are grep -E expressions; "" means the stream must be empty.
expect() {
    name=$1 want=$2 outpat=$3 errpat=$4
    shift 4
    prog=$(path "$name")
    if [ -z "$prog" ]; then
        echo "SKIP $name: not built here"
        return
    fi
    timeout 10 "$prog" "$@" >"$tmp/out" 2>"$tmp/err" </dev/null
    got=$?
    why=""
    [ "$got" = "$want" ] || why="status $got, not $want"
    check() {
        if [ -z "$2" ]; then
            [ -s "$1" ] && why="$why; $3 should be empty"
        elif ! grep -Eq -- "$2" "$1"; then
            why="$why; $3 lacks /$2/"
        fi
    }
    check "$tmp/out" "$outpat" stdout
    check "$tmp/err" "$errpat" stderr
    if [ -n "$why" ]; then
        echo "FAIL $name $*: ${why#; }"
        sed 's/^/  out: /' "$tmp/out" | head -5
        sed 's/^/  err: /' "$tmp/err" | head -5
        fail=1
    else
        echo "ok   $name $*"
    fi
}

for name in kivtool kiv-camera-emu kiv-cloud-once kivview kivcloud kivrelay tun_bridge lossy_relay \
    camera-rtsp; do
    expect "$name" 0 "^usage: " "" --help
    expect "$name" 0 "^usage: " "" -h
    expect "$name" 0 "^$name [0-9]+\.[0-9]+\.[0-9]+$" "" --version
    expect "$name" 2 "" "'--no-such-option'" --no-such-option
    expect "$name" 2 "" "^Try '$name --help'\.$" --no-such-option
done

# A bad value names its option; a bad address is refused, never "any".
while read -r name pattern args; do
    # shellcheck disable=SC2086
    expect "$name" 2 "" "$pattern" $args
done <<'TABLE'
kivtool          shift                     encode --shift 9
kivtool          decode:.*'--no-such'      decode --hex --no-such
kivtool          shift.*'9'                encode --shift=9
kivtool          --keys.needs.a.value      encrypt --keys
kivtool          more.than.one             decode a b
kivtool          unknown.command           frobnicate
kiv-camera-emu   --http-port               create --http-port 70000
kiv-camera-emu   --sysinfo-size            create --sysinfo-size 0
kiv-camera-emu   --                        run --name X
kiv-camera-emu   unknown.command           destroy
kiv-cloud-once   ADDRESS.*0.0.0.0x         0.0.0.0x
kiv-cloud-once   ADDRESS.*localhost        localhost
kiv-cloud-once   STATUS                    127.0.0.1 "0"/>
kiv-cloud-once   ADDRESS.missing           --
kivview          --cloud.*localhost        --cloud localhost --camera X get /
kivview          --cloud.*any              --cloud any:1 --camera X get /
kivview          --mode.*both              --cloud 127.0.0.1 --camera X --mode both get /
kivview          --viewer-version.*12345   --cloud 127.0.0.1 --camera X --viewer-version 12345 get /
kivview          --timeout                 --cloud 127.0.0.1 --camera X --timeout 0 get /
kivview          --password-env            --cloud 127.0.0.1 --camera X --password-env KIV_NO_SUCH_VAR get /
kivview          give.--cloud              --camera X get /
kivview          unknown.command           --cloud 127.0.0.1 --camera X frobnicate
kivview          no.command                --cloud 127.0.0.1 --camera X
kivview          get.*path                 --cloud 127.0.0.1 --camera X get nopath
kivview          --http                    --cloud 127.0.0.1 --camera X proxy --http 70000
kivview          talk.*one.FILE            --cloud 127.0.0.1 --camera X talk
kivview          030000.or.later           --cloud 127.0.0.1 --camera X --viewer-version 020900 proxy
kivview          --tunnel.*localhost:80    --tunnel localhost:80 proxy
kivview          --tunnel-fd               --tunnel-fd x proxy
kivview          one.of                    --tunnel 127.0.0.1:1 --tunnel-fd 0 proxy
kivview          one.of                    --cloud 127.0.0.1 --camera X --tunnel-fd 0 proxy
tun_bridge       --local.*1.2.3:80         --local 1.2.3:80
tun_bridge       --peer.*any:1             --local 127.0.0.1:0 --peer any:1
tun_bridge       --mtu                     --local 127.0.0.1:0 --mtu 10
tun_bridge       --name                    --local 127.0.0.1:0 --name 0123456789abcdef
tun_bridge       --local.is.required       --mtu 1400
lossy_relay      --a.*'any:1'              --a any:1 --b 127.0.0.1:0
lossy_relay      --b-peer                  --a 127.0.0.1:0 --b 127.0.0.1:0 --b-peer 127.0.0.1
lossy_relay      --loss                    --a 127.0.0.1:0 --b 127.0.0.1:0 --loss 1.5
lossy_relay      --seed                    --a 127.0.0.1:0 --b 127.0.0.1:0 --seed x
lossy_relay      --hold                    --a 127.0.0.1:0 --b 127.0.0.1:0 --hold 0
lossy_relay      --delay-a-b               --a 127.0.0.1:0 --b 127.0.0.1:0 --delay-a-b -1
camera-rtsp      --port                    --port -1
camera-rtsp      --fps                     --fps 0
camera-rtsp      unexpected                stray
TABLE

# kivtool's commands answer --help themselves, on standard output.
for sub in decode encode encrypt decrypt; do
    expect kivtool 0 "^usage: kivtool $sub " "" "$sub" --help
done

# The emulator does not replace segments that exist (on a camera they are
# the platform's) unless told to; it works in a namespace of its own here.
emu=$(path kiv-camera-emu)
if [ -n "$emu" ] && unshare --ipc true 2>/dev/null; then
    # shellcheck disable=SC2016
    unshare --ipc sh -c '
        emu=$1
        "$emu" create --name Platform >/dev/null || exit 10
        "$emu" run --name Lab -- true >"$2/run.out" 2>"$2/run.err"; echo "run $?"
        "$emu" run --replace --name Lab -- true >"$2/replace.out" 2>&1; echo "replace $?"
        "$emu" remove' sh "$emu" "$tmp" >"$tmp/emu.log" 2>&1
    if grep -qx "run 1" "$tmp/emu.log" && grep -q "exists already.*--replace" "$tmp/run.err" &&
        ! grep -q removed "$tmp/run.out" && grep -qx "replace 0" "$tmp/emu.log" &&
        grep -q "removed 2 segments" "$tmp/replace.out" &&
        grep -qx "removed 0 segments" "$tmp/emu.log"; then
        echo "ok   kiv-camera-emu run refuses existing segments without --replace"
    else
        echo "FAIL kiv-camera-emu run with existing segments"
        cat "$tmp/emu.log" "$tmp/run.out" "$tmp/run.err" "$tmp/replace.out" 2>/dev/null | sed 's/^/  /'
        fail=1
    fi
else
    echo "SKIP kiv-camera-emu with existing segments: no IPC namespace here"
fi
exit $fail
