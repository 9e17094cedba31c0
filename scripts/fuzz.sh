#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang (address and undefined-
# behaviour sanitizers) into their own build folder and runs each for a
# bounded time on a copy of its seed corpus, as many at once as there are
# processors (more targets run in further rounds, so that each has a
# processor of its own for its time). Prints each target's run count; a
# crash, leak, timeout or out-of-memory fails the script and prints the
# input that caused it (base64).
#
#   scripts/fuzz.sh [target...]     (default: every fuzz/*Fuzz.cpp)
#
# Environment: FUZZ_SECONDS (60), FUZZ_BUILD (build-fuzz), FUZZ_JOBS (nproc:
# the build's jobs), FUZZ_PARALLEL (nproc: targets run at once), CXX
# (clang++-14).
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${FUZZ_SECONDS:-60}
build=${FUZZ_BUILD:-build-fuzz}
jobs=${FUZZ_JOBS:-$(nproc)}
parallel=${FUZZ_PARALLEL:-$(nproc)}
compiler=${CXX:-clang++-14}

if [ $# -gt 0 ]; then
  targets=("$@")
else
  targets=()
  for source in fuzz/*Fuzz.cpp; do
    targets+=("$(basename "$source" .cpp)")
  done
fi

# Longest input: room for realistic inputs and more (a pinpad frame, a
# session of messages, a store file, an Info.plist) without slowing the runs.
max_len=8192

echo "=== Fuzz targets: build (${compiler}, ${build}) ==="
mkdir -p "$build"
CXX="$compiler" cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DMORVANE_FUZZ=ON -DMORVANE_TESTS=OFF -DMORVANE_BENCH=OFF -DMORVANE_WERROR=ON >"$build/configure.log" 2>&1 ||
  { cat "$build/configure.log"; exit 1; }
cmake --build "$build" -j "$jobs" --target "${targets[@]}"

# The corpus copies, the findings and the logs stay in the build folder for a
# look afterwards; the targets' own files go to a scratch folder on tmpfs
# when there is one (the store's fsync costs nothing there).
runs="$build/fuzz-runs"
rm -rf "$runs"
mkdir -p "$runs"
scratch_base=/dev/shm
[ -d "$scratch_base" ] && [ -w "$scratch_base" ] || scratch_base=${TMPDIR:-/tmp}
scratch=$(mktemp -d "$scratch_base/morvane-fuzz.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

echo "=== Fuzz targets: ${seconds} s each, ${parallel} at once ==="
start() {
  local target=$1
  local dir="$runs/$target"
  mkdir -p "$dir/corpus" "$dir/findings" "$scratch/$target"
  cp fuzz/corpus/"$target"/* "$dir/corpus/"
  local dict=()
  [ -f "fuzz/$target.dict" ] && dict=(-dict="fuzz/$target.dict")
  # The kit's standard output lines (-close_fd_mask=1) are of no use here.
  TMPDIR="$scratch/$target" \
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:allocator_may_return_null=0 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$build/$target" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048 \
    -max_len="$max_len" -print_final_stats=1 -close_fd_mask=1 \
    -artifact_prefix="$dir/findings/" "${dict[@]}" "$dir/corpus" \
    >"$dir/log" 2>&1 &
  pids+=($!)
}

failed=0
passed=0
summary=()
report() {
  local target=$1 pid=$2
  local dir="$runs/$target"
  local status=0
  wait "$pid" || status=$?
  local count
  count=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/log" | tail -n 1)
  if [ -z "$count" ]; then
    # No final statistics (the run ended on a finding): the last "#N" line.
    count=$(grep -o '^#[0-9]*' "$dir/log" | tail -n 1 | tr -d '#')
  fi
  if [ "$status" -ne 0 ]; then
    failed=$((failed + 1))
    summary+=("$target: FAILED (exit $status) after ${count:-0} runs")
    echo "--- $target failed (exit $status); log tail:"
    tail -n 60 "$dir/log"
  else
    passed=$((passed + 1))
    summary+=("$target: ${count:-0} runs")
  fi
  # Crash, leak, timeout and out-of-memory inputs; slow units are noted too.
  for finding in "$dir"/findings/*; do
    [ -e "$finding" ] || continue
    echo "--- $target input $(basename "$finding") ($(stat -c %s "$finding") bytes, base64):"
    base64 -w 76 "$finding"
  done
}

# Rounds of at most $parallel targets: each round's targets run together.
for ((first = 0; first < ${#targets[@]}; first += parallel)); do
  round=("${targets[@]:first:parallel}")
  pids=()
  for target in "${round[@]}"; do
    start "$target"
  done
  for i in "${!round[@]}"; do
    report "${round[$i]}" "${pids[$i]}"
  done
done

echo "=== Fuzz targets: results ==="
printf '%s\n' "${summary[@]}"
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
