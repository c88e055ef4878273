#!/usr/bin/env bash
# Runs a test build of the program in a private X server and D-Bus session, with a home folder
# of its own that is removed afterwards.
#   run_in_display.sh <program> [arguments...]
set -euo pipefail
home=$(mktemp -d /tmp/tg-e2e-home-XXXXXX)
# A mount the program left below its home (it ended while the mirror was connected) is detached
# before the folder goes, so nothing is left mounted and nothing is walked through a dead mount.
leave() {
  findmnt -rn -o TARGET | while read -r target; do
    case $target in "$home"/*) fusermount3 -u -z "$target" 2>/dev/null || umount -l "$target" ;; esac
  done
  rm -rf "$home"
}
trap leave EXIT
mkdir -m 700 "$home/run"
export HOME=$home XDG_RUNTIME_DIR=$home/run
# WebKit's own processes inherit the environment; they are not built with the sanitizers.
here=$(cd "$(dirname "$0")" && pwd)
export LSAN_OPTIONS=${LSAN_OPTIONS:-}${LSAN_OPTIONS:+:}suppressions=$here/lsan.supp:print_suppressions=0
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-}${UBSAN_OPTIONS:+:}suppressions=$here/ubsan.supp
dbus-run-session -- xvfb-run -a -s "-screen 0 1280x900x24" "$@"
