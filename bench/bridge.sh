#!/usr/bin/env bash
# Command-channel benchmark: 1000 get_desktop_info round trips and a 20 MB
# answer, each beside a plain loopback fetch of the same bytes from the same
# page. Needs Xvfb and a free port 3000. The last line holds the ratios.
set -euo pipefail
cd "$(dirname "$(readlink -f "$0")")/.."
cmake -S . -B build >/dev/null
cmake --build build -j4 --target bridge_bench bridge_host >/dev/null
exec ./build/bench/bridge_bench
