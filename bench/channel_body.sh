#!/usr/bin/env bash
# Command-channel body limit: two 256 MiB posts from a page in the real host,
# one without the key and one as a keyed call's argument; both refused, the
# host still answers, and its peak memory grows by less than 700 MiB. Needs
# Xvfb and a free port 3000. The last line holds the figures.
set -euo pipefail
cd "$(dirname "$(readlink -f "$0")")/.."
cmake -S . -B build >/dev/null
cmake --build build -j4 --target channel_body_bench corvalent-desktop >/dev/null
exec ./build/bench/channel_body_bench
