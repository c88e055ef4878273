#!/bin/sh
# Runs the filter's mount tests as a desktop user would: an ordinary account that mounts through
# the setuid fusermount3 (no allow_other without user_allow_other, no kernel knobs, no chown).
# Machines often keep /dev/fuse for root alone, so the run gets a private mount namespace with a
# /dev/fuse node open to everyone bound over the real one; nothing outside that namespace sees it.
#
#   as_fuse_user.sh PROGRAM [ARGUMENTS...]      (exit 77: skipped)
set -eu
if [ "$(id -u)" != 0 ]; then
  echo "not root: the desktop-user mount run needs root to set itself up; skipped"
  exit 77
fi
if [ ! -c /dev/fuse ]; then
  echo "no /dev/fuse on this machine: the desktop-user mount run is skipped"
  exit 77
fi
if ! unshare --mount true 2>/dev/null; then
  echo "no private mount namespace here: the desktop-user mount run is skipped"
  exit 77
fi
user=nobody
group=$(id -gn "$user")
scratch=$(mktemp -d /var/tmp/tg-fuse-user.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
chown "$user:$group" "$scratch"
cp "$1" "$scratch/program"
chmod 0755 "$scratch/program"
shift
status=0
unshare --mount sh -c '
  set -eu
  # On a tmpfs of its own: the scratch folder may lie on a file system mounted nodev.
  devices=$1/dev
  shift
  mkdir "$devices" && mount -t tmpfs -o mode=0755 tg-fuse-dev "$devices" &&
    mknod "$devices/fuse" c 10 229 && chmod 0666 "$devices/fuse" &&
    mount --bind "$devices/fuse" /dev/fuse || {
    echo "a /dev/fuse open to the user could not be set up: skipped"
    exit 77
  }
  exec "$@"' sh "$scratch" \
  env TG_MIRROR_SCRATCH="$scratch" \
  setpriv --reuid="$user" --regid="$group" --clear-groups --inh-caps=-all \
  -- "$scratch/program" "$@" || status=$?
exit "$status"
