#!/bin/sh
# The library graph has no cycle: first the checker on two small graphs, one
# with a cycle (it must fail and name it) and one with a diamond, which is
# no cycle; then on this build tree's graph.
#   layers_test.sh SOURCE_DIR BUILD_DIR
set -u
src=$1
build=$2
check=$src/tools/lib_cycles
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail=0
ok() { echo "ok: $*"; }
bad() { echo "FAIL: $*"; fail=1; }

node() { echo "    \"$1\" [ label = \"$2\", shape = octagon ];"; }
edge() { echo "    \"$1\" -> \"$2\"  // x"; }

{
    echo 'digraph "t" {'
    node n0 agent; node n1 rendezvous; node n2 session; node n3 proto; node n4 common
    edge n0 n1; edge n1 n2; edge n2 n3; edge n3 n1; edge n3 n4
    echo '}'
} >"$tmp/cycle.dot"
out=$(sh "$check" -f "$tmp/cycle.dot")
rc=$?
if [ $rc -ne 0 ] && echo "$out" | grep -q 'rendezvous -> session -> proto -> rendezvous'; then
    ok "a cycle fails and is named: $out"
else
    bad "a cycle: status $rc, output: $out"
fi

{
    echo 'digraph "t" {'
    node n0 agent; node n1 rendezvous; node n2 session; node n3 proto; node n4 common
    edge n0 n1; edge n0 n2; edge n1 n3; edge n2 n3; edge n3 n4; edge n0 n4
    echo '}'
} >"$tmp/diamond.dot"
if out=$(sh "$check" -f "$tmp/diamond.dot"); then
    ok "a diamond passes"
else
    bad "a diamond failed: $out"
fi

if out=$(sh "$check" "$build"); then
    ok "no cycle in the library graph of $build"
else
    bad "the library graph of $build: $out"
fi
exit $fail
