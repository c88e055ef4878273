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
as_user() {
  setpriv --reuid="$user" --regid="$group" --clear-groups --inh-caps=-all --bounding-set=-all \
    -- "$@"
}
scratch=$(mktemp -d "$base/desktop.XXXXXX")
chown "$user:$group" "$scratch"
if ! as_user test -w "$scratch"; then
  # The build tree lies where the user cannot reach (a home folder of mode 0700): a folder on
  # the same kind of disk that the user can reach instead.
  rm -rf "$scratch"
  scratch=$(mktemp -d /var/tmp/tg-desktop.XXXXXX)
  chown "$user:$group" "$scratch"
fi
program=$1
shift
if ! as_user test -x "$program"; then
  cp "$program" "$scratch/program"
  chmod 0755 "$scratch/program"
  program=$scratch/program
fi
status=0
TG_MIRROR_SCRATCH=$scratch TG_MIRROR_DESKTOP_RUN=1 as_user "$program" "$@" || status=$?
rm -rf "$scratch"
exit "$status"
