#!/usr/bin/env bash
# Runs the libFuzzer targets: `tools/fuzz.sh [target] [seconds]` fuzzes one target (or every
# target, one after another, when none or "all" is named) for the time budget, 60 seconds each
# by default. Builds the fuzz preset first. New inputs that reach new code go to a working
# corpus under build/fuzz/corpus/<target> (the checked-in seeds are only read); a crashing input
# is saved under build/fuzz/crashes/<target>/ beside a line with the command that reproduces it.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
wanted=${1:-all}
seconds=${2:-60}

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "${FUZZ_JOBS:-4}"
build=$root/build/fuzz
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

found=0
failed=0
while IFS='|' read -r name binary seeds dict; do
  [[ -n $name ]] || continue
  [[ $wanted == all || $wanted == "$name" ]] || continue
  found=1
  work=$build/corpus/$name
  crashes=$build/crashes/$name
  mkdir -p "$work" "$crashes"
  args=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
        -artifact_prefix="$crashes/")
  [[ -n $dict ]] && args+=(-dict="$dict")
  echo "[fuzz] $name for ${seconds}s (log: build/fuzz/fuzz-$name.log)"
  log=$build/fuzz-$name.log
  status=0
  "$binary" "${args[@]}" "$work" "$seeds" >"$log" 2>&1 || status=$?
  grep -E 'INITED|DONE|ERROR|SUMMARY|stat::' "$log" || true
  if ((status != 0)); then
    failed=1
    for input in "$crashes"/*; do
      [[ -f $input && $input != *.txt && ! -f $input.txt ]] || continue
      echo "$binary $input" >"$input.txt"
      echo "[fuzz] $name: crashing input $input; reproduce with: $binary $input"
    done
  fi
done <"$build/fuzz_targets.txt"

if ((!found)); then
  echo "[fuzz] no target named $wanted; the targets are:"
  cut -d'|' -f1 "$build/fuzz_targets.txt"
  exit 2
fi
exit "$failed"
