#!/usr/bin/env bash
# Installs everything the build and the tests need on a fresh Debian 12 machine:
# Debian packages, the npm workspace, and V8 unpacked from Debian's libnode into
# build/deps/libnode (its packages conflict with the machine's Node.js 20, so
# they are downloaded and unpacked rather than installed).
# Safe to run again: each step checks first and returns quickly when done.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

say() { printf '[setup] %s\n' "$*"; }

packages=(
  # build
  build-essential cmake ninja-build pkg-config clang-format git ccache
  libboost1.81-dev libssl-dev libsqlite3-dev nlohmann-json3-dev libbrotli-dev
  libidn2-dev libsodium-dev libgtk-3-dev libwebkit2gtk-4.1-dev
  libayatana-appindicator3-dev libdbusmenu-glib-dev libfuse3-dev
  # V8's runtime libraries (libnode108's dependencies)
  libuv1 libc-ares2 libicu72 libnghttp2-14 zlib1g libbrotli1
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth dbus dbus-x11 webkit2gtk-driver xdotool fonts-dejavu-core
  minisign openssl coreutils
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo_cmd=(); [[ $(id -u) == 0 ]] || sudo_cmd=(sudo)
  say "installing ${#missing[@]} Debian packages: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
else
  say "Debian packages present"
fi

# V8 10.2 from Debian's libnode, unpacked into the build tree.
v8dir=$root/build/deps/libnode
if [[ ! -f $v8dir/.done ]]; then
  say "unpacking V8 (libnode108 + libnode-dev) into $v8dir"
  rm -rf "$v8dir" && mkdir -p "$v8dir/debs"
  (cd "$v8dir/debs" && apt-get download -o APT::Sandbox::User="$(id -un)" libnode108 libnode-dev >/dev/null)
  for deb in "$v8dir"/debs/*.deb; do dpkg -x "$deb" "$v8dir"; done
  grep -q 'V8_MAJOR_VERSION 10' "$v8dir/usr/include/node/v8-version.h"
  touch "$v8dir/.done"
else
  say "V8 present"
fi

# npm workspace: install only when the lock file changed since the last install.
stamp=node_modules/.tg-lock-stamp
if [[ ! -f $stamp ]] || ! cmp -s package-lock.json "$stamp"; then
  say "installing npm dependencies"
  npm ci --no-audit --no-fund --loglevel=error
  cp package-lock.json "$stamp"
else
  say "npm dependencies present"
fi
say "done"
