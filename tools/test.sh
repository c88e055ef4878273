#!/usr/bin/env bash
# Builds and runs every test: set-up, the C++ tests in a release build and in a debug build
# with AddressSanitizer and UndefinedBehaviorSanitizer, every fuzz target once over its corpus
# (clang, libFuzzer, under both sanitizers), then the TypeScript checks and tests.
# The tests of the real windows start their own X server (Xvfb) and D-Bus session, so this
# needs no display of its own.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh

jobs=$(nproc)
for preset in release asan; do
  echo "[test] C++ ($preset)"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs" --timeout 600
done

# The fuzz corpora replayed, not fuzzed: every input runs once (tools/fuzz.sh fuzzes).
echo "[test] fuzz corpus replay"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$jobs"
ctest --preset fuzz -j "$jobs" --timeout 120

echo "[test] TypeScript"
npx tsc -p tsconfig.json --noEmit
npx eslint .
npx vitest run
echo "[test] all passed"
