#!/usr/bin/env bash
# tools/setup.sh on a machine whose package lists were cleaned: apt reads lists from an empty
# folder of its own (APT_CONFIG), so the V8 download first finds no candidate; set-up must
# refresh the lists once and unpack V8 all the same. Everything happens in a scratch copy; the
# machine's own lists are not touched, and apt's only source is a package folder served on
# loopback, holding the two packages the source tree's own set-up already downloaded.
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

# The package folder: the downloaded packages, an index of them and an unsigned release file,
# which apt takes from a source marked trusted.
debs=("$source_dir"/build/deps/libnode/debs/*.deb)
if [[ ! -f ${debs[0]} ]]; then
  echo "FAILED: no downloaded V8 packages in $source_dir/build/deps/libnode/debs (run tools/setup.sh)"
  exit 1
fi
mkdir -p "$scratch/repo" "$scratch/sources.list.d"
for deb in "${debs[@]}"; do
  name=$(basename "$deb")
  cp "$deb" "$scratch/repo/$name"
  {
    dpkg-deb -f "$deb"
    echo "Filename: ./$name"
    echo "Size: $(stat -c %s "$deb")"
    echo "SHA256: $(sha256sum <"$deb" | cut -d' ' -f1)"
    echo
  } >>"$scratch/repo/Packages"
done
{
  echo "Date: $(LC_ALL=C date -u -R)"
  echo "SHA256:"
  echo " $(sha256sum <"$scratch/repo/Packages" | cut -d' ' -f1) $(stat -c %s "$scratch/repo/Packages") Packages"
} >"$scratch/repo/Release"

python3 -u -m http.server 0 --bind 127.0.0.1 --directory "$scratch/repo" \
  >"$scratch/server.log" 2>&1 &
server=$!
trap 'kill "$server" 2>/dev/null || true' EXIT
port=
for _ in $(seq 100); do
  port=$(sed -n 's/.* port \([0-9]*\) .*/\1/p' "$scratch/server.log" | head -n1)
  [[ -n $port ]] && break
  sleep 0.1
done
if [[ -z $port ]]; then
  cat "$scratch/server.log"
  echo "FAILED: the loopback package server did not start"
  exit 1
fi
echo "deb [trusted=yes] http://127.0.0.1:$port/ ./" >"$scratch/sources.list"

# apt's lists, its cache and its sources all live in the scratch folder, so the machine's own
# are never read or rewritten (another apt may be running beside this test).
cat >"$scratch/apt.conf" <<CONF
Dir::State::Lists "$scratch/lists";
Dir::Cache "$scratch/cache";
Dir::Etc::SourceList "$scratch/sources.list";
Dir::Etc::SourceParts "$scratch/sources.list.d";
Acquire::http::Proxy "DIRECT";
CONF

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
grep -q '"GET /\./libnode-dev_' "$scratch/server.log" || {
  cat "$scratch/server.log"
  echo "FAILED: the packages did not come from the loopback package folder"
  exit 1
}
kill "$server" 2>/dev/null || true
wait "$server" 2>/dev/null || true
rm -rf "$scratch"
echo "set-up refreshed the empty package lists and unpacked V8"
