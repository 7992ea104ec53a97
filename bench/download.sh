#!/usr/bin/env bash
# Download benchmark: a 2 GiB file from the model hub peer on loopback,
# fetched by our chunked downloader, by aria2c -x16 -s16 -k8M, by curl -o and
# by curl -o followed by an fsync of its file (our durability), each three
# times (median), first unlimited, then with the peer limiting every
# connection to 20 MB/s. Needs a build in ./build (or $BUILD).
set -euo pipefail
cd "$(dirname "$(readlink -f "$0")")/.."
BUILD=${BUILD:-build}
cmake --build "$BUILD" -j4 --target model-hub download-bench >/dev/null
HUB="$BUILD/tests/peers/model-hub/model-hub"
OURS="$BUILD/bench/download-bench"
SIZE=$((2 * 1024 * 1024 * 1024))
NAME="bench-$SIZE.bin"
WORK=$(mktemp -d "${TMPDIR:-/var/tmp}/corvalent-bench.XXXXXX")
HUB_PID=""
cleanup() {
  [ -n "$HUB_PID" ] && kill "$HUB_PID" 2>/dev/null && wait "$HUB_PID" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

start_hub() {  # start_hub RATE
  [ -n "$HUB_PID" ] && { kill "$HUB_PID"; wait "$HUB_PID" 2>/dev/null || true; }
  rm -f "$WORK/port"
  "$HUB" --port 0 --port-file "$WORK/port" --rate "$1" >/dev/null &
  HUB_PID=$!
  for _ in $(seq 100); do [ -s "$WORK/port" ] && break; sleep 0.05; done
  BASE="http://127.0.0.1:$(cat "$WORK/port")"
  URL="$BASE/bench/files/resolve/main/$NAME"
}

# run_one TOOL: prints "wall_s rss_kib cpu_s" of one download into $WORK/out.
run_one() {
  rm -rf "$WORK/out" && mkdir -p "$WORK/out"
  sync
  local cmd
  case "$1" in
    ours) cmd=("$OURS" "$WORK/out" "$BASE" "$NAME" "$SIZE") ;;
    aria2c) cmd=(aria2c -q -x16 -s16 -k8M --file-allocation=none --allow-overwrite=true -d "$WORK/out" -o "$NAME" "$URL") ;;
    curl) cmd=(curl -sS -o "$WORK/out/$NAME" "$URL") ;;
    curl+fsync) cmd=(sh -c 'curl -sS -o "$1" "$2" && sync "$1"' sh "$WORK/out/$NAME" "$URL") ;;
  esac
  /usr/bin/time -v -o "$WORK/time" "${cmd[@]}"
  [ "$(stat -c %s "$WORK/out/$NAME")" = "$SIZE" ] || { echo "$1: wrong size" >&2; exit 1; }
  awk -F': ' '
    /Elapsed \(wall clock\)/ { n = split($2, t, ":"); w = 0; for (i = 1; i <= n; i++) w = w * 60 + t[i] }
    /Maximum resident set size/ { rss = $2 }
    /User time/ { u = $2 } /System time/ { s = $2 }
    END { printf "%.2f %d %.2f\n", w, rss, u + s }' "$WORK/time"
}

declare -A WALL RSS CPU
measure() {  # measure LABEL TOOL [RUNS]: the median of RUNS (3) runs
  local runs=() count=${3:-3}
  for _ in $(seq "$count"); do runs+=("$(run_one "$2")"); done
  local mid
  mid=$(printf '%s\n' "${runs[@]}" | sort -n | sed -n "$(( (count + 1) / 2 ))p")
  read -r WALL[$1] RSS[$1] CPU[$1] <<<"$mid"
  local mbs
  mbs=$(awk -v w="${WALL[$1]}" -v s="$SIZE" 'BEGIN { printf "%.0f", s / 1e6 / w }')
  printf '%-22s wall %6.2f s  %5s MB/s  rss %5d MiB  cpu %6.2f s\n' "$1" "${WALL[$1]}" "$mbs" \
    $((RSS[$1] / 1024)) "${CPU[$1]}"
}

start_hub 0
for tool in ours aria2c curl curl+fsync; do measure "loopback/$tool" "$tool"; done
start_hub 20000000
for tool in ours aria2c; do measure "limited/$tool" "$tool"; done
# One connection at 20 MB/s takes almost two minutes: one run only.
measure "limited/curl" curl 1

ratio() { awk -v o="$1" -v c="$2" 'BEGIN { printf "%.2f", c / o }'; }
A=$(ratio "${WALL[loopback/ours]}" "${WALL[loopback/curl]}")
F=$(ratio "${WALL[loopback/ours]}" "${WALL[loopback/curl+fsync]}")
B=$(ratio "${WALL[limited/ours]}" "${WALL[limited/aria2c]}")
# The limited link's ceiling: 16 connections at 20 MB/s.
C=$(ratio "${WALL[limited/ours]}" "$(awk -v s="$SIZE" 'BEGIN { printf "%.4f", s / (16 * 20000000) }')")
M=$(( (RSS[loopback/ours] > RSS[limited/ours] ? RSS[loopback/ours] : RSS[limited/ours]) / 1024 ))
echo "download: loopback_vs_curl=$A loopback_vs_curl_fsync=$F limited_vs_aria2c=$B limited_vs_ceiling=$C rss_mib=$M"
