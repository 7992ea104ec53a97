#!/usr/bin/env bash
# Developer entry point. Each verb installs what it needs on a Debian 12 machine.
#   ./dev.sh run                 build and start the host
#   ./dev.sh test                build and run every test
#   ./dev.sh install-engine PATH copy the sd-server executable at PATH (and the shared
#                                libraries beside it) into resources/sd-engine/
#   ./dev.sh fuzz [TARGET] [SECONDS]
#                                build the fuzz targets with clang (build-fuzz/) and run
#                                TARGET (default or "all": every one) for SECONDS each
#                                (default 300), JOBS at a time (default: every core)
set -euo pipefail
cd "$(dirname "$(readlink -f "$0")")"

PACKAGES=(build-essential cmake pkg-config libgtk-3-dev libwebkit2gtk-4.1-dev libcurl4-openssl-dev
  nlohmann-json3-dev libbrotli-dev libcpp-httplib-dev libgtest-dev xvfb xauth imagemagick dbus-x11
  openssl  # the unit tests' loopback TLS certificate
  time aria2  # bench/download.sh: /usr/bin/time -v and the aria2c comparison
  locales  # localedef, for the origin check's test under a Latin-1 locale
  clang libclang-rt-14-dev)  # tests/fuzz: libFuzzer and the sanitizer runtimes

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

# Builds the libFuzzer targets of tests/fuzz with clang into build-fuzz/.
build_fuzz() {
  CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCORVALENT_FUZZ=ON -DBUILD_TESTING=OFF >/dev/null
  cmake --build build-fuzz -j "$(nproc)" --target fuzz-targets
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
  fuzz)
    install_packages
    build_fuzz
    target=${2:-all}
    [ "$target" = all ] && target=
    JOBS=${JOBS:-$(nproc)} exec tests/fuzz/run.sh build-fuzz "${3:-300}" ${target:+"$target"}
    ;;
  *)
    echo "usage: ./dev.sh run | test | install-engine PATH | fuzz [TARGET] [SECONDS]" >&2
    exit 2
    ;;
esac
