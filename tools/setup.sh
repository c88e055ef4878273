#!/usr/bin/env bash
# Installs everything the build and the tests need on a fresh Debian 12 machine (root, or a user
# with sudo): Debian packages, Node.js 20 when the machine has no Node.js 20 or newer, the npm
# workspace, and V8 unpacked from Debian's libnode into
# build/deps/libnode (its packages conflict with the machine's Node.js 20, so
# they are downloaded and unpacked rather than installed).
# Safe to run again: each step checks first and returns quickly when done.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

say() { printf '[setup] %s\n' "$*"; }

sudo_cmd=(); [[ $(id -u) == 0 ]] || sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
# Package lists are refreshed at most once a run, and only when something needs them: an image
# may come with its lists cleaned, where every download or install finds "no candidate".
lists_fresh=0
refresh_lists() {
  ((lists_fresh)) && return 0
  say "refreshing the package lists"
  "${sudo_cmd[@]}" apt-get update -qq
  lists_fresh=1
}

packages=(
  # build
  build-essential cmake ninja-build pkg-config clang-format git ccache
  libboost1.81-dev libssl-dev libsqlite3-dev nlohmann-json3-dev libbrotli-dev zlib1g-dev
  libicu-dev libsodium-dev libgtk-3-dev libwebkit2gtk-4.1-dev
  libayatana-appindicator3-dev libdbusmenu-glib-dev libfuse3-dev fuse3
  # V8's runtime libraries (libnode108's dependencies)
  libuv1 libc-ares2 libicu72 libnghttp2-14 zlib1g libbrotli1
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth dbus dbus-x11 webkit2gtk-driver xdotool x11-utils openbox fonts-dejavu-core
  minisign openssl coreutils sqlite3
  # the Trash test's independent reader, `gio` beside the erase benchmark, the mount tests' readers
  trash-cli libglib2.0-bin python3
  util-linux  # setpriv: the mount tests try a file as another user
  curl  # helper_net_bench's reference for fetch
  # the fuzz targets: Debian's clang 14 with libFuzzer and the sanitizers' runtimes
  clang libclang-rt-14-dev
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  say "installing ${#missing[@]} Debian packages: ${missing[*]}"
  refresh_lists
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
else
  say "Debian packages present"
fi

# V8 10.2 from Debian's libnode, unpacked into the build tree.
v8dir=$root/build/deps/libnode
if [[ ! -f $v8dir/.done ]]; then
  say "unpacking V8 (libnode108 + libnode-dev) into $v8dir"
  rm -rf "$v8dir" && mkdir -p "$v8dir/debs"
  download_v8() {
    (cd "$v8dir/debs" && apt-get download -o APT::Sandbox::User="$(id -un)" libnode108 libnode-dev >/dev/null)
  }
  # With every package already installed the lists were never refreshed this run; a download that
  # finds no candidate gets one refresh and one more try.
  download_v8 2>/dev/null || { refresh_lists && download_v8; }
  for deb in "$v8dir"/debs/*.deb; do dpkg -x "$deb" "$v8dir"; done
  grep -q 'V8_MAJOR_VERSION 10' "$v8dir/usr/include/node/v8-version.h"
  touch "$v8dir/.done"
else
  say "V8 present"
fi

# Node.js 20 or newer with npm: the page build, the generators, the helper bundles and the
# TypeScript tests need it (package.json "engines"). A machine that already has one keeps it.
# Debian 12's own nodejs is 18, too old, so otherwise Node 20 comes from the npm registry's
# node-linux-<arch> package (the official Node.js binary; npm pack checks it against the
# registry's integrity hash), fetched with Debian's npm, and npm 10 from the npm registry beside
# it; both go under /usr/local, ahead of Debian's node 18 on the PATH.
node_major() { node -p 'process.versions.node.split(".")[0]' 2>/dev/null || echo 0; }
if (($(node_major) >= 20)) && command -v npm >/dev/null; then
  say "Node.js $(node --version) present"
else
  case $(uname -m) in
    x86_64) node_arch=x64 ;;
    aarch64) node_arch=arm64 ;;
    *) say "no Node.js 20 package for $(uname -m): install Node.js 20 or newer and npm"; exit 1 ;;
  esac
  say "installing Node.js 20 from the npm registry (node-linux-$node_arch) under /usr/local"
  command -v npm >/dev/null || {
    refresh_lists
    "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends nodejs npm >/dev/null
  }
  node_tmp=$(mktemp -d)
  (cd "$node_tmp" && npm pack --silent "node-linux-$node_arch@20" >/dev/null)
  node_dest=/usr/local/lib/tesselgrove-node20
  "${sudo_cmd[@]}" rm -rf "$node_dest"
  "${sudo_cmd[@]}" mkdir -p "$node_dest"
  "${sudo_cmd[@]}" tar -xzf "$node_tmp"/node-linux-*.tgz -C "$node_dest" --strip-components=1
  rm -rf "$node_tmp"
  "${sudo_cmd[@]}" ln -sf "$node_dest/bin/node" /usr/local/bin/node
  hash -r
  "${sudo_cmd[@]}" env PATH="/usr/local/bin:$PATH" npm install -g --prefix /usr/local --no-audit \
    --no-fund --loglevel=error npm@10 >/dev/null
  hash -r
  if (($(node_major) < 20)); then
    say "Node.js 20 did not install: $(command -v node) is $(node --version 2>&1)"
    exit 1
  fi
  say "Node.js $(node --version) and npm $(npm --version) installed"
fi

# npm workspace: install only when the lock file changed since the last install.
stamp=node_modules/.tg-lock-stamp
if [[ ! -f $stamp ]] || ! cmp -s package-lock.json "$stamp"; then
  say "installing npm dependencies"
  # better-sqlite3 (the engine disk's tests under Node) is compiled from its npm tarball, whose
  # hash the lock file checks, rather than fetching a prebuilt binary nothing checks; node-gyp
  # finds the headers of the Node.js it runs under (make, g++ and python3 are installed above).
  npm_config_build_from_source=true JOBS=max npm ci --no-audit --no-fund --loglevel=error
  cp package-lock.json "$stamp"
else
  say "npm dependencies present"
fi
say "done"
