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

session="u1.e2e_session-held"
shelf="0ABCDEFGHJKMN"
# The double serves until its standard input closes: a pipe held open by this script, so that
# it ends with the script even when the test's own standard input is closed.
mkfifo "$work/stdin"
node "$double" --port 0 --next-ports --app "$app" --session "$session=u1" --shelf "$shelf:u1:owner" \
  <"$work/stdin" >"$work/double.out" 2>"$work/double.err" &
pid=$!
exec 3>"$work/stdin"

api=""
for _ in $(seq 1 600); do
  api=$(sed -n '1s/.*"api":"\([^"]*\)".*/\1/p' "$work/double.out")
  [ -n "$api" ] && break
  if ! kill -0 "$pid" 2>/dev/null; then break; fi
  sleep 0.1
done
if [ -z "$api" ]; then
  echo "the service double did not start:"
  cat "$work/double.out" "$work/double.err"
  exit 1
fi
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
