#!/usr/bin/env bash
# Builds the program (release) and starts it, passing on any arguments.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)"
exec build/release/bin/TesselGrove "$@"
