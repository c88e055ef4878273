#!/usr/bin/env bash
# tools/setup.sh on a machine whose package lists were cleaned: apt reads lists from an empty
# folder of its own (APT_CONFIG), so the V8 download first finds no candidate; set-up must
# refresh the lists once and unpack V8 all the same. Everything happens in a scratch copy; the
# machine's own lists are not touched.
#   empty_lists_test.sh <source folder> <scratch folder>
set -euo pipefail
source_dir=$1
scratch=$2
if [[ $(id -u) != 0 ]]; then
  echo "skipped: refreshing a private copy of the package lists needs root"
  exit 77
fi
rm -rf "$scratch"
mkdir -p "$scratch/tools" "$scratch/node_modules" "$scratch/lists/partial" \
  "$scratch/cache/archives/partial"
cp "$source_dir/tools/setup.sh" "$scratch/tools/"
# The npm workspace is out of this test's scope: mark it installed.
cp "$source_dir/package-lock.json" "$scratch/"
cp "$source_dir/package-lock.json" "$scratch/node_modules/.tg-lock-stamp"
# apt's lists and its cache both live in the scratch folder, so the machine's own are never
# read or rewritten (another apt may be running beside this test).
printf 'Dir::State::Lists "%s/lists";\nDir::Cache "%s/cache";\n' "$scratch" "$scratch" \
  >"$scratch/apt.conf"

APT_CONFIG=$scratch/apt.conf bash "$scratch/tools/setup.sh" >"$scratch/log" 2>&1 || {
  cat "$scratch/log"
  echo "FAILED: set-up did not finish over empty package lists"
  exit 1
}
grep -q 'refreshing the package lists' "$scratch/log" || {
  cat "$scratch/log"
  echo "FAILED: the lists were never refreshed"
  exit 1
}
grep -q 'V8_MAJOR_VERSION 10' "$scratch/build/deps/libnode/usr/include/node/v8-version.h"
rm -rf "$scratch"
echo "set-up refreshed the empty package lists and unpacked V8"
