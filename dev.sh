#!/usr/bin/env bash
# Developer entry point. Each verb installs what it needs on a Debian 12 machine.
#   ./dev.sh run                 build and start the host
#   ./dev.sh test                build and run every test
#   ./dev.sh install-engine PATH copy the sd-server executable at PATH (and the shared
#                                libraries beside it) into resources/sd-engine/
set -euo pipefail
cd "$(dirname "$(readlink -f "$0")")"

PACKAGES=(build-essential cmake pkg-config libgtk-3-dev libwebkit2gtk-4.1-dev libcurl4-openssl-dev
  nlohmann-json3-dev libbrotli-dev libcpp-httplib-dev libgtest-dev xvfb xauth imagemagick dbus-x11
  openssl time aria2)  # openssl: the unit tests' loopback TLS certificate; bench/download.sh: /usr/bin/time -v and the aria2c comparison

install_packages() {
  local missing=()
  for p in "${PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  "${sudo[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq "${missing[@]}"
}

build() {
  local dir=$1
  shift
  cmake -S . -B "$dir" "$@" >/dev/null
  cmake --build "$dir" -j "$(nproc)"
}

# Copies the engine executable to resources/sd-engine/sd-server, with every
# shared library of its folder, and marks it executable.
install_engine() {
  local source=${1:-}
  if [ -z "$source" ] || [ ! -f "$source" ]; then
    echo "usage: ./dev.sh install-engine PATH   (PATH: the sd-server executable)" >&2
    exit 2
  fi
  local from target=resources/sd-engine
  from=$(dirname -- "$(readlink -f -- "$source")")
  mkdir -p "$target"
  cp -f -- "$source" "$target/sd-server"
  chmod +x "$target/sd-server"
  local lib
  for lib in "$from"/*.so "$from"/*.so.* "$from"/*.dylib; do
    [ -e "$lib" ] || continue
    cp -fP -- "$lib" "$target/"
  done
  echo "installed $target/sd-server"
}

case "${1:-}" in
  run)
    install_packages
    build build
    exec ./build/corvalent-desktop
    ;;
  test)
    install_packages
    build build
    cd build
    # The real-window tests need a display; give them a virtual one.
    xvfb-run -a -s "-screen 0 1920x1080x24" ctest --output-on-failure -j "$(nproc)" --timeout 600
    ;;
  install-engine)
    install_engine "${2:-}"
    ;;
  *)
    echo "usage: ./dev.sh run | test | install-engine PATH" >&2
    exit 2
    ;;
esac
