#!/usr/bin/env bash
# Runs fuzz targets of a fuzz build for SECONDS each, JOBS at a time: first
# once on each of the build's deep seeds (fuzz-deep/<target>/), then fuzzing
# from the tree's seed corpus (corpus/<target>/). Fails
# when any target finds a crash, a leak, a time-out or a sanitizer report, and
# prints the path of the input that shows it.
#   tests/fuzz/run.sh BUILD_DIR SECONDS [TARGET...]     (JOBS from the environment; default 4)
set -uo pipefail
here=$(dirname "$(readlink -f "$0")")
build=$(readlink -f "${1:?usage: run.sh BUILD_DIR SECONDS [TARGET...]}")
seconds=${2:?usage: run.sh BUILD_DIR SECONDS [TARGET...]}
shift 2
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for exe in "$build"/tests/fuzz/fuzz_*; do targets+=("$(basename "$exe" | sed 's/^fuzz_//')"); done
fi

# Prints why a target failed and the input that shows it.
report_failure() {
  local target=$1 log=$2 input=${3:-}
  echo "fuzz: $target FAILED; log: $log"
  grep -E 'ERROR: |SUMMARY: |check failed' "$log" | head -5
  if [ -n "$input" ]; then
    echo "fuzz: reproducer: $input"
  else
    grep -o 'Test unit written to .*' "$log" | sed 's/^Test unit written to /fuzz: reproducer: /'
  fi
}

run_one() {
  local target=$1 exe="$build/tests/fuzz/fuzz_$1"
  local work="$build/fuzz-work/$target" artifacts="$build/fuzz-artifacts/$target/" logs="$build/fuzz-logs"
  if [ ! -x "$exe" ]; then
    echo "fuzz: no target $target in $build" >&2
    return 1
  fi
  mkdir -p "$work" "$artifacts" "$logs"
  # The deep seeds are too large to mutate quickly: each runs once.
  local deep
  for deep in "$build/fuzz-deep/$target"/*; do
    [ -f "$deep" ] || continue
    if ! "$exe" "$deep" >"$logs/$target.deep.log" 2>&1; then
      report_failure "$target" "$logs/$target.deep.log" "$deep"
      return 1
    fi
  done
  # New inputs go to the build's work folder, never into the tree's corpus.
  if "$exe" -max_total_time="$seconds" -timeout=60 -rss_limit_mb=4096 -print_final_stats=1 \
      -artifact_prefix="$artifacts" "$work" "$here/corpus/$target" >"$logs/$target.log" 2>&1; then
    echo "fuzz: $target passed ($(grep -o 'stat::number_of_executed_units: [0-9]*' "$logs/$target.log" | grep -o '[0-9]*$') runs)"
    return 0
  fi
  report_failure "$target" "$logs/$target.log"
  return 1
}

export -f run_one report_failure
export build seconds here
printf '%s\n' "${targets[@]}" | xargs -P "${JOBS:-4}" -I{} bash -c 'run_one "$@"' _ {}
