#!/usr/bin/env bash
# The sync engine headless in the helper host, end to end: a probe build whose service self-test
# bundle runs two device engines on SQLite replicas against the loopback service double, beside a
# device in Node on a SQLite file of its own. The double strikes seeded faults armed through its
# control; every device must end with the double's rows byte for byte (compared by digest), no
# mutation id may stand twice in the log, and the change only the door refuses is kept refused.
# A release build refuses loopback services, so there the test is skipped.
#
# usage: run_converge_e2e.sh PROBE DOUBLE_BUNDLE NODE_DEVICE_BUNDLE DEBUG_BUILD(0|1)
set -uo pipefail
probe=$1
double=$2
node_device=$3
debug=$4

if [ "$debug" != 1 ]; then
  echo "skipped: a release build refuses loopback services; run this test from a debug or asan build"
  exit 77
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/tg-converge-e2e.XXXXXX")
pid=""
cleanup() {
  exec 3>&- 2>/dev/null
  if [ -n "$pid" ]; then
    kill "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  fi
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "$1"
  echo "the double said:"
  cat "$work/double.err"
  exit 1
}

session="u1.e2e_session-held"
shelf="0ABCDEFGHJKMN"
# The double serves until its standard input closes: a pipe held open by this script.
mkfifo "$work/stdin"
node "$double" --port 0 --next-ports --app test --session "$session=u1" --shelf "$shelf:u1:owner" \
  <"$work/stdin" >"$work/double.out" 2>"$work/double.err" &
pid=$!
exec 3>"$work/stdin"

line=""
for _ in $(seq 1 600); do
  line=$(sed -n '1{/"api"/p}' "$work/double.out")
  [ -n "$line" ] && break
  if ! kill -0 "$pid" 2>/dev/null; then break; fi
  sleep 0.1
done
[ -n "$line" ] || fail "the service double did not start: $(cat "$work/double.out")"
api=$(printf '%s' "$line" | sed 's/.*"api":"\([^"]*\)".*/\1/')
control=$(printf '%s' "$line" | sed 's/.*"control":"\([^"]*\)".*/\1/')
token=$(printf '%s' "$line" | sed 's/.*"token":"\([^"]*\)".*/\1/')
echo "service double at $api"

ctl() {
  curl -sS -f -X POST -H "authorization: Bearer $token" -H "content-type: application/json" \
    --data "$2" "$control/$1" >/dev/null || fail "the double's control $1 refused $2"
}

node_phase() {
  node "$node_device" "$1" "$line" "$work/node" "$shelf" "$session" || fail "the device in Node failed its $1 phase"
}

# Runs the probe once; prints the digests it passed with ("A <hex> B <hex>").
probe_run() {
  rm -rf "$work/run" && mkdir "$work/run"
  TG_HELPER_SELFTEST_SESSION="$session" TG_HELPER_SELFTEST_SHELF="$shelf" \
    "$probe" --helper-selftest-sync "$work/run" "$api" >"$work/probe.out" 2>"$work/probe.err"
  local rc=$?
  cat "$work/probe.out" "$work/probe.err" >&2
  [ "$rc" = 0 ] || fail "the self-test exited $rc"
  sed -n 's/.*: \(A [0-9a-f]\{64\} B [0-9a-f]\{64\}\);.*/\1/p' "$work/probe.out"
}

expect_rows() {
  local devices=$1 what=$2 rows
  rows=$(node "$node_device" rows "$line" "$work/node" "$shelf" "$session") || fail "the double's log failed its checks $what"
  [ "$devices" = "A $rows B $rows" ] || fail "the helper's devices do not hold the double's rows $what: $devices, the double $rows"
  echo "both helper devices hold the double's rows $what ($rows)"
}

mkdir "$work/node"
node_phase seed
# Seeded faults for the helper's first run: answers lost before and after the door, a request
# delivered twice, a commit cut after its first change, busy log pages, a log page that cannot be
# read, and delays.
ctl fault '{"route":"commit","kind":"dropAfter","rate":0.5,"seed":7,"times":2}'
ctl fault '{"route":"commit","kind":"dropBefore","rate":0.3,"seed":3,"times":1}'
ctl fault '{"route":"commit","kind":"twice","rate":0.5,"seed":11,"times":1}'
ctl fault '{"route":"commit","kind":"landPartial","n":1,"status":503,"code":"busy","rate":0.3,"seed":13,"times":1}'
ctl fault '{"route":"entries","kind":"status","status":503,"rate":0.3,"seed":5,"times":2}'
ctl fault '{"route":"entries","kind":"mangle","rate":0.2,"seed":17,"times":1}'
ctl fault '{"route":"*","kind":"delay","ms":20,"rate":0.2,"seed":9,"times":5}'

digests=$(probe_run) || exit 1
[ -n "$digests" ] || fail "the first run passed without its digests"
expect_rows "$digests" "after the first run"

ctl clearFaults '{}'
node_phase sync
echo "the device in Node merged its offline edit and holds the double's rows"

digests=$(probe_run) || exit 1
[ -n "$digests" ] || fail "the second run passed without its digests"
expect_rows "$digests" "after new devices listed the shelf"

if grep -rqF "$session" "$work/probe.out" "$work/probe.err"; then
  echo "the session id was written where a script or a person could read it"
  exit 1
fi
exit 0
