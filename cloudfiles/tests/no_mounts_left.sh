#!/bin/sh
# Runs after every test that mounts: fails when a mount of ours is left below the build folder
# (any: nothing of this build serves one once its tests are done) or below the temporary folders
# (a dead one: a live one there belongs to a program still running). What it finds it detaches,
# so repeated runs never pile mounts up and no later walk of the tree meets "Transport endpoint
# is not connected".
#
#   no_mounts_left.sh BUILD_FOLDER
set -eu
build=$(cd "$1" && pwd -P)
temporary=$(cd "${TMPDIR:-/tmp}" && pwd -P)
left=0
# /proc/self/mountinfo: field 5 is the mount point (blanks escaped as \040), the file system
# type follows the " - " separator.
mounts=$(awk '{ for (i = 7; i <= NF; i++) if ($i == "-") { print $(i + 1), $5, $3; break } }' \
  /proc/self/mountinfo | awk '$1 == "fuse.tesselgrove" { print $2 "|" $3 }')
for found in $mounts; do
  escaped=${found%|*}
  connection=${found##*:}
  point=$(printf '%b' "$(printf '%s' "$escaped" | sed 's/\\\([0-7][0-7][0-7]\)/\\0\1/g')")
  case $point in
    "$build"/*) ;;
    "$temporary"/* | /var/tmp/*)
      # A dead mount says "Transport endpoint is not connected" at once; a live one answers, or
      # (its program stopped) keeps the question, and is left alone either way.
      status=0
      timeout -s KILL 2 stat "$point" >/dev/null 2>&1 || status=$?
      [ "$status" = 1 ] || continue
      ;;
    *) continue ;;
  esac
  echo "a mount was left behind: $point"
  left=1
  if [ "$(id -u)" = 0 ]; then
    # Its connection ended first: one whose server is gone while a request is still counted
    # would hold the detaching process in the kernel for good.
    [ -w "/sys/fs/fuse/connections/$connection/abort" ] &&
      echo 1 >"/sys/fs/fuse/connections/$connection/abort" 2>/dev/null || true
    umount -l "$point" 2>/dev/null || true
  else
    fusermount3 -u -q -z "$point" 2>/dev/null || true
  fi
done
exit "$left"
