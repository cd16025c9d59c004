#!/bin/sh
# The Wireshark dissector (tools/kiv_dissector.lua) on captures made here:
# a real registration of the agent on loopback, and packets whose bytes come
# from our own codec (kivtool) or are written out as the wire formats stand.
#   dissector_test.sh SRC KIVTOOL KIVAGENT CAMERA_EMU CLOUD_ONCE PLUGIN_DIR
set -u
src=$1 kivtool=$2 agent=$3 emu=$4 cloud=$5 plugin_dir=$6
lua=$src/tools/kiv_dissector.lua
command -v tshark >/dev/null && command -v text2pcap >/dev/null || {
    echo "SKIP: tshark and text2pcap are not installed (tools/deps)"
    exit 77
}
tmp=$(mktemp -d)
bg=""
trap 'for p in $bg; do kill "$p" 2>/dev/null; done; rm -rf "$tmp"' EXIT
fail=0
ok() { echo "ok   $*"; }
bad() {
    echo "FAIL $*"
    fail=1
}
# shark PCAP FIELDS...: one line per packet, fields separated by '|'.
shark() {
    cap=$1
    shift
    args=""
    for f in "$@"; do args="$args -e $f"; done
    # shellcheck disable=SC2086
    tshark -n -X lua_script:"$lua" -r "$cap" -T fields -E separator='|' -E occurrence=a \
        -E aggregator=';' $args 2>"$tmp/tshark.err"
}
# expect WHAT PATTERN FILE: FILE has a line matching the grep -E PATTERN.
expect() {
    if grep -Eq -- "$2" "$3"; then ok "$1"; else
        bad "$1: no line like /$2/ in:"
        sed 's/^/  /' "$3"
        sed 's/^/  tshark: /' "$tmp/tshark.err"
    fi
}
hex() { od -Ax -tx1 -v; } # bytes in, text2pcap's input out
t2p() { text2pcap -q "$@" 2>>"$tmp/text2pcap.log" || { cat "$tmp/text2pcap.log"; exit 1; }; }

# 1. Registration: the agent registers once ("upg") with a one-shot cloud
#    server on a loopback address of its own, and the capture is read back.
addr=127.77.0.13
if command -v dumpcap >/dev/null && unshare --ipc true 2>/dev/null; then
    dumpcap -q -i lo -f "udp port 8765 and host $addr" -w "$tmp/reg.pcapng" 2>"$tmp/dumpcap.err" &
    dc=$!
    bg="$bg $dc"
    for _ in $(seq 1 50); do grep -q "File:" "$tmp/dumpcap.err" && break; sleep 0.1; done
    "$cloud" "$addr" >"$tmp/cloud.out" 2>&1 &
    bg="$bg $!"
    sleep 0.3
    KIV_CONFIG=/dev/null KIV_STATUS_FILE=$tmp/kivagent.status KIV_PLUGIN_PATH=$plugin_dir unshare --ipc "$emu" run --name 'Lab & Co' \
        --password hunter2 -- "$agent" DISSECT1 "$addr" upg >"$tmp/agent.out" 2>&1
    st=$?
    sleep 0.5
    kill "$dc"
    wait "$dc" 2>/dev/null
    if [ $st != 0 ]; then
        bad "the agent's registration ended with status $st"
        cat "$tmp/agent.out" "$tmp/cloud.out" "$tmp/dumpcap.err"
    else
        shark "$tmp/reg.pcapng" kivcloud.code kivcloud.shift kivcloud.param >"$tmp/reg.txt"
        expect "registration: code 1010 with the camera's id and name" \
            '^1010\|[1-7]\|.*code.value=1010;.*id.value=DISSECT1;.*alias.value=Lab & Co' "$tmp/reg.txt"
        expect "registration: the server's answer" '\|[1-7]\|status.value=000$' "$tmp/reg.txt"
    fi
else
    echo "SKIP registration capture: no dumpcap or no IPC namespace here"
fi

# 2. Punching between two UDP ports that are not the cloud's, encoded with
#    our codec; and a keep-alive and a message with credentials on 8765.
printf '<param><code value="2050" /><relayid value="R42" /><req value="1" /><ack value="0" /></param>\n' |
    "$kivtool" encode --shift 5 | hex >"$tmp/punch.hex"
t2p -4 127.0.0.1,127.0.0.2 -u 40000,40001 "$tmp/punch.hex" "$tmp/punch.pcap"
shark "$tmp/punch.pcap" kivcloud.code kivcloud.shift kivcloud.param >"$tmp/punch.txt"
expect "punching datagram on other ports: code 2050, shift 5, its keys" \
    '^2050\|5\|code.value=2050;relayid.value=R42;req.value=1;ack.value=0$' "$tmp/punch.txt"

{
    printf '000000 22 16 45 80\n'
    printf '<param><code value="1100" /><auth value="YWRtaW46aHVudGVyMg==" /><cmd value="/set.cgi?user=admin&amp;pwd=hunter2&amp;x=1" /></param>' |
        "$kivtool" encode --shift 2 | hex
    printf '<param><code value="1100" /><url value="/a.cgi?loginpas=hunter2&amp;next=/b" /></param>' |
        "$kivtool" encode --shift 7 | hex
} >"$tmp/cloud.hex"
t2p -4 127.0.0.1,127.0.0.2 -u 50000,8765 "$tmp/cloud.hex" "$tmp/cloud.pcap"
shark "$tmp/cloud.pcap" kivcloud.keepalive kivcloud.text kivcloud.param >"$tmp/cloud.txt"
expect "keep-alive" '^22:?16:?45:?80\|' "$tmp/cloud.txt"
expect "auth values and passwords in URLs are masked in the table" \
    '\|code.value=1100;auth.value=\*\*\*;cmd.value=/set.cgi\?user=admin&pwd=\*\*\*&x=1$' "$tmp/cloud.txt"
expect "a text with credentials is not shown" '^\|\(holds credentials, not shown\)\|' "$tmp/cloud.txt"
expect "a text without auth shows with its password masked" \
    'url value="/a.cgi\?loginpas=\*\*\*&amp;next=/b"' "$tmp/cloud.txt"
if tshark -n -X lua_script:"$lua" -r "$tmp/cloud.pcap" -V 2>&1 | grep -Eq 'hunter2|YWRtaW46aHVudGVyMg'; then
    bad "a credential shows in the packet details (tshark -V)"
else
    ok "no credential in the packet details"
fi

# 3. A relay connection: the encoded handshake line, then a keep-alive frame.
#    (The line ends in an empty line, which kivtool would trim: a last byte
#    is encoded with it and dropped; the rotation is byte by byte.)
{
    printf '<d&DISSECT1&R42\r\n\r\nX' | "$kivtool" encode --shift 3 | head -c -1 | hex
    printf 'KivDataLen: 0\r\nKivProtocolType: HTTP\r\nKivControl: KEEP-ALIVE\r\nKivSessionID: s7\r\n\r\n' | hex
} >"$tmp/relay.hex"
t2p -4 127.0.0.1,127.0.0.3 -T 50002,40700 "$tmp/relay.hex" "$tmp/relay.pcap"
shark "$tmp/relay.pcap" kivrelay.shift kivrelay.camera_id kivrelay.relay_id kivframe.control \
    kivframe.session_id >"$tmp/relay.txt"
expect "relay handshake line" '^3\|DISSECT1\|R42\|\|$' "$tmp/relay.txt"
expect "a frame on the relay connection" '^\|\|\|KEEP-ALIVE\|s7$' "$tmp/relay.txt"

# 4. A tunnel session on port 65432: the viewer's request, and the camera's
#    answer cut across two segments, with its HTTP payload handed on.
body='HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 12\r\n\r\nhello camera'
blen=$(printf "$body" | wc -c)
req='GET /snapshot.cgi HTTP/1.0\r\n\r\n'
rlen=$(printf "$req" | wc -c)
{
    printf "KivDataLen: $rlen\r\nKivProtocolType: HTTP\r\nKivControl: NA\r\nKivSessionID: v1\r\n\r\n$req" | hex
} >"$tmp/tun-in.hex"
answer="KivDataLen: $blen\r\nKivProtocolType: HTTP\r\nKivControl: NA\r\nKivSessionID: v1\r\n\r\n$body"
{
    printf "$answer" | head -c 60 | hex
    printf "$answer" | tail -c +61 | hex
} >"$tmp/tun-out.hex"
t2p -4 127.0.0.1,127.0.0.4 -T 50003,65432 "$tmp/tun-in.hex" "$tmp/tun-in.pcap"
t2p -4 127.0.0.4,127.0.0.1 -T 65432,50003 "$tmp/tun-out.hex" "$tmp/tun-out.pcap"
shark "$tmp/tun-in.pcap" kivframe.datalen kivframe.type kivframe.control kivframe.session_id \
    http.request.uri >"$tmp/tun-in.txt"
expect "tunnel: the viewer's HTTP request frame" "^$rlen\|HTTP\|NA\|v1\|/snapshot.cgi$" "$tmp/tun-in.txt"
shark "$tmp/tun-out.pcap" kivframe.datalen kivframe.type http.response.code http.file_data \
    >"$tmp/tun-out.txt"
expect "tunnel: the camera's answer reassembled from two segments" \
    "^$blen\|HTTP\|200\|hello camera$" "$tmp/tun-out.txt"

# 5. TCP over UDP: a SYN with the MSS option (44 bytes, padded to 60) and a
#    data segment, each followed by the 14-byte trailer.
ip_syn="45 00 00 2c 00 01 00 00 fe 06 00 00 0a 00 00 02 0a 00 00 05
ff 98 ff 99 00 00 10 00 00 00 00 00 60 02 10 00 00 00 00 00 02 04 04 b0"
ip_data="45 00 00 2d 00 02 00 00 fe 06 00 00 0a 00 00 02 0a 00 00 05
ff 98 ff 99 00 00 10 01 00 00 20 01 50 18 10 00 00 00 00 00 68 65 6c 6c 6f"
zeros() { i=0; while [ $i -lt "$1" ]; do printf ' 00'; i=$((i + 1)); done; }
{
    echo "000000 $(echo $ip_syn) $(zeros 16)"
    echo "000000 $(echo $ip_data) $(zeros 15)"
} >"$tmp/tcpou.hex"
t2p -4 127.0.0.1,127.0.0.5 -u 50010,50011 "$tmp/tcpou.hex" "$tmp/tcpou.pcap"
shark "$tmp/tcpou.pcap" kivtcpou.ip_length ip.src ip.dst tcp.srcport tcp.dstport tcp.flags.syn \
    tcp.options.mss_val tcp.len kivtcpou.trailer >"$tmp/tcpou.txt"
expect "TCP over UDP: the SYN, handed to the IP dissector" \
    '^44\|127.0.0.1;10.0.0.2\|127.0.0.5;10.0.0.5\|65432\|65433\|(1|True)\|1200\|' \
    "$tmp/tcpou.txt"
expect "TCP over UDP: a data segment and its trailer" \
    '^45\|.*\|5\|0{30}$' "$tmp/tcpou.txt"

# 6. A datagram whose inner packet Wireshark's own dissectors throw on (its
#    TCP header claims 60 bytes of 24), seen twice as an -i any capture of
#    loopback shows every packet: each copy keeps our part and names the
#    failed hand-off; no Lua error.
ip_short="45 00 00 2c 00 01 00 00 fe 06 00 00 0a 00 00 02 0a 00 00 05
ff 98 ff 99 00 00 10 00 00 00 00 00 f0 02 10 00 00 00 00 00 02 04 04 b0"
{
    echo "000000 $(echo $ip_short) $(zeros 16)"
    echo "000000 $(echo $ip_short) $(zeros 16)"
} >"$tmp/short.hex"
t2p -4 127.0.0.1,127.0.0.5 -u 50012,50013 "$tmp/short.hex" "$tmp/short.pcap"
shark "$tmp/short.pcap" kivtcpou.ip_length kivtcpou.handoff_error _ws.col.Protocol >"$tmp/short.txt"
if [ "$(grep -Ec '^44\|.*Malformed.*\|KIV/TCP$' "$tmp/short.txt")" = 2 ]; then
    ok "a hand-off that throws: both copies keep our part and name the failure"
else
    bad "a hand-off that throws, seen twice:"
    sed 's/^/  /' "$tmp/short.txt"
fi
if tshark -n -X lua_script:"$lua" -r "$tmp/short.pcap" -V 2>&1 | grep -q 'Lua Error'; then
    bad "a hand-off that throws ends in a Lua error"
else
    ok "a hand-off that throws gives no Lua error"
fi
exit $fail
