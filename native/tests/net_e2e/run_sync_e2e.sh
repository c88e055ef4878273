#!/usr/bin/env bash
# A program's --helper-selftest-sync against the loopback service double, which runs APP at its
# door and serves the API, files and uploads on three ports in a row and the engine's socket. A
# release build refuses loopback services, so there the test is skipped. With EXPECTED, standard
# output must be exactly that line.
#
# usage: run_sync_e2e.sh PROGRAM DOUBLE_BUNDLE APP DEBUG_BUILD(0|1) [EXPECTED]
set -uo pipefail
probe=$1
double=$2
app=$3
debug=$4
expected=${5-}

if [ "$debug" != 1 ]; then
  echo "skipped: a release build refuses loopback services; run this test from a debug or asan build"
  exit 77
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/tg-net-e2e.XXXXXX")
trap 'stop_double; rm -rf "$work"' EXIT
. "$(dirname "$0")/double.sh"
start_double "$double" "$app" "$work" || exit 1
echo "service double at $api"

mkdir "$work/run"
TG_HELPER_SELFTEST_SESSION="$session" TG_HELPER_SELFTEST_SHELF="$shelf" \
  "$probe" --helper-selftest-sync "$work/run" "$api" >"$work/probe.out" 2>"$work/probe.err"
rc=$?
cat "$work/probe.out" "$work/probe.err"
if [ "$rc" != 0 ]; then
  echo "the self-test exited $rc; the double said:"
  cat "$work/double.err"
  exit 1
fi
if [ -n "$expected" ] && [ "$(cat "$work/probe.out")" != "$expected" ]; then
  echo "standard output was not exactly: $expected"
  exit 1
fi
if [ -d "$work/run" ] && [ -n "$(ls -A "$work/run")" ]; then
  echo "a passing run left its work folder behind: $(ls -A "$work/run")"
  exit 1
fi
if grep -rqF "$session" "$work/probe.out" "$work/probe.err" "$work/run"; then
  echo "the session id was written where a script or a person could read it"
  exit 1
fi
exit 0
