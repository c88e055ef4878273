#!/usr/bin/env bash
# The service self-test failing honestly: the real program against the double with a fault or a
# control set, one double a row. Each row must end within the script's own waits, exit 1, say the
# expected failure on standard error and keep its replicas. A release build refuses loopback
# services, so there the test is skipped.
#
# usage: run_sync_failures.sh PROGRAM DOUBLE_BUNDLE DEBUG_BUILD(0|1)
set -uo pipefail
program=$1
double=$2
debug=$3

if [ "$debug" != 1 ]; then
  echo "skipped: a release build refuses loopback services; run this test from a debug or asan build"
  exit 77
fi

root=$(mktemp -d "${TMPDIR:-/tmp}/tg-sync-failures.XXXXXX")
run_pid=""
trap 'stop_double; [ -n "$run_pid" ] && kill "$run_pid" 2>/dev/null; rm -rf "$root"' EXIT
. "$(dirname "$0")/double.sh"
status=0

# row NAME CONTROL JSON EXPECTED [kill]: one run; with "kill", the double is killed once the
# devices' sockets are open.
row() {
  local name=$1 ctl=$2 json=$3 expected=$4 how=${5-}
  local work="$root/$name"
  mkdir -p "$work/run"
  start_double "$double" notes "$work" || { status=1; return; }
  if [ -n "$ctl" ] && ! control "$ctl" "$json"; then
    echo "$name: the double's control $ctl refused $json"
    status=1
    stop_double
    return
  fi
  # The script's own waits end every row well inside this bound; reaching it is a hang.
  TG_HELPER_SELFTEST_SESSION="$session" TG_HELPER_SELFTEST_SHELF="$shelf" \
    timeout 200 "$program" --helper-selftest-sync "$work/run" "$api" >"$work/out" 2>"$work/err" &
  run_pid=$!
  if [ "$how" = kill ]; then
    while kill -0 "$run_pid" 2>/dev/null && ! grep -q "sockets open" "$work/err"; do sleep 0.1; done
    kill -KILL "$double_pid" 2>/dev/null
  fi
  wait "$run_pid"
  local rc=$?
  run_pid=""
  stop_double
  local kept
  kept=$(find "$work/run" -maxdepth 2 -name a.db -path '*/selftest-sync-*' | head -1)
  if [ "$rc" != 1 ]; then
    echo "$name: exited $rc, not 1"
  elif ! grep -qF -- "$expected" "$work/err"; then
    echo "$name: standard error did not say: $expected"
  elif [ -s "$work/out" ]; then
    echo "$name: a failed run printed on standard output"
  elif [ -z "$kept" ]; then
    echo "$name: the replicas were not kept"
  else
    echo "$name: failed as expected"
    return
  fi
  cat "$work/out" "$work/err"
  status=1
}

row socket-500 fault '{"route":"socket","kind":"status","status":500,"rate":1}' \
  "helper selftest-sync failed: device A's socket did not open, after 20000 ms"
row commit-500 fault '{"route":"commit","kind":"status","status":500,"rate":1}' \
  "helper selftest-sync failed: device A did not send its note, after 20000 ms"
row muted mutePushes '{"on":true}' \
  "helper selftest-sync failed: device B did not take in A's note, after 20000 ms"
row killed "" "" "helper selftest-sync failed: " kill
exit $status
