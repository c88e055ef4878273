#!/usr/bin/env bash
# The real program's offline self-test: two runs started at once in one folder both pass, each
# printing exactly its sentence on standard output, and leave no work folder behind.
#
# usage: run_offline.sh PROGRAM
set -uo pipefail
program=$1

work=$(mktemp -d "${TMPDIR:-/tmp}/tg-selftest.XXXXXX")
trap 'rm -rf "$work"' EXIT
# A folder that does not exist yet, made by the runner with its parents.
folder="$work/not/yet"

"$program" --helper-selftest "$folder" >"$work/1.out" 2>"$work/1.err" &
first=$!
"$program" --helper-selftest "$folder" >"$work/2.out" 2>"$work/2.err" &
second=$!
wait "$first"
rc1=$?
wait "$second"
rc2=$?

sentence='^helper selftest passed: [1-9][0-9]* unsent change\(s\) and 80 bytes of words came back over SQLite$'
status=0
for run in 1 2; do
  rc=$rc1
  [ "$run" = 2 ] && rc=$rc2
  if [ "$rc" != 0 ]; then
    echo "run $run exited $rc:"
    cat "$work/$run.out" "$work/$run.err"
    status=1
  elif [ "$(wc -l <"$work/$run.out")" != 1 ] || ! grep -Eq "$sentence" "$work/$run.out"; then
    echo "run $run printed other than its sentence on standard output:"
    cat "$work/$run.out"
    status=1
  fi
done
left=$(ls -A "$folder" 2>/dev/null)
if [ -n "$left" ]; then
  echo "work folders were left behind: $left"
  status=1
fi
exit $status
