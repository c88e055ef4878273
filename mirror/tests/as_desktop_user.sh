#!/bin/sh
# Runs a test program as a desktop user would: an ordinary account without root's capabilities
# (CAP_DAC_READ_SEARCH above all, which lets root open any inode by number and read any file).
# CI runs as root, which takes routes no desktop user ever takes; this runs the same tests
# without them, in a scratch folder the user owns.
#
#   as_desktop_user.sh SCRATCH_BASE PROGRAM [ARGUMENTS...]
set -eu
base=$1
shift
mkdir -p "$base"
base=$(cd "$base" && pwd -P)
if [ "$(id -u)" != 0 ]; then
  # Already an ordinary account.
  TG_MIRROR_SCRATCH=$base TG_MIRROR_DESKTOP_RUN=1 exec "$@"
fi
user=nobody
group=$(id -gn "$user")
scratch=$(mktemp -d "$base/desktop.XXXXXX")
chown "$user:$group" "$scratch"
chmod 0755 "$base" "$scratch"
status=0
TG_MIRROR_SCRATCH=$scratch TG_MIRROR_DESKTOP_RUN=1 \
  setpriv --reuid="$user" --regid="$group" --clear-groups --inh-caps=-all --bounding-set=-all \
  -- "$@" || status=$?
rm -rf "$scratch"
exit "$status"
