#!/usr/bin/env bash
# Engine answer benchmark: peak RSS of reading one finished job status that
# carries a 512 MiB picture from the fake engine on loopback, the host's way
# and the copying way. Needs a build in ./build (or $BUILD).
set -euo pipefail
cd "$(dirname "$(readlink -f "$0")")/.."
BUILD=${BUILD:-build}
cmake --build "$BUILD" -j4 --target fake-sd-server engine-answer-bench >/dev/null
WORK=$(mktemp -d "${TMPDIR:-/var/tmp}/corvalent-bench.XXXXXX")
FAKE_PID=""
cleanup() {
  [ -n "$FAKE_PID" ] && kill "$FAKE_PID" 2>/dev/null && wait "$FAKE_PID" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT
for mode in host copying; do
  FAKE_SD_RESULT_BYTES=$((512 * 1024 * 1024)) FAKE_SD_RUNNING_POLLS=0 FAKE_SD_PORT_FILE="$WORK/port" \
    "$BUILD/tests/peers/fake-sd-server/fake-sd-server" --listen-port 0 >/dev/null &
  FAKE_PID=$!
  for _ in $(seq 100); do [ -s "$WORK/port" ] && break; sleep 0.05; done
  "$BUILD/bench/engine-answer-bench" "$(cat "$WORK/port")" "$mode"
  kill "$FAKE_PID"; wait "$FAKE_PID" 2>/dev/null || true
  FAKE_PID=""
  rm -f "$WORK/port"
done
