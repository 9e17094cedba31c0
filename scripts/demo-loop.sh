#!/usr/bin/env bash
# Runs every scenario of the demo host RUNS times (default 20), one run after
# the other, and fails when a run does not end as expected (exit code 0) or
# takes longer than its limit: 15 s, 30 s for `dropped` (whose confirmation
# is posted at the kit's next 10 s tick after the result). Prints the longest run of each scenario.
# First checks that argument errors name the argument (exit code 2).
# Takes about 7 minutes with 20 runs; not part of CI. Builds the demo host
# first in the build folder (configured already, as by scripts/demo.sh),
# with CMAKE_BUILD_PARALLEL_LEVEL jobs (default: the number of processors).
#
#   bash scripts/demo-loop.sh [build folder, default build]
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${1:-}" = --help ] || [ "${1:-}" = -h ]; then
  sed -n '2,/^set /{/^#/s/^# \{0,1\}//p}' "$0"
  exit 0
fi
build=${1:-build}
runs=${RUNS:-20}
demo="$build/morvane_demo"
cmake --build "$build" -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" --target morvane_demo >/dev/null
out=$(mktemp)
trap 'rm -f "$out"' EXIT

echo "=== Argument errors"
for args in "--amount abc" "--amount 10,50" "--amount" "--scenario nope" "--colour red"; do
  status=0
  # shellcheck disable=SC2086
  "$demo" $args >/dev/null 2>"$out" || status=$?
  first=$(head -n1 "$out")
  echo "  $args -> $status: $first"
  if [ "$status" -ne 2 ] || ! grep -q -- "${args%% *}" <<<"$first"; then
    echo "the demo host did not name the argument in error" >&2
    exit 1
  fi
done

failed=0
echo "=== $runs runs of each scenario"
for scenario in approved declined server-declined typed dropped cancel pix pix-failed void \
    void-failed pix-return pix-return-doc pix-return-failed; do
  limit=15
  [ "$scenario" = dropped ] && limit=30
  longest=0
  for ((i = 1; i <= runs; i++)); do
    start=$(date +%s%N)
    status=0
    "$demo" --scenario "$scenario" >"$out" 2>&1 || status=$?
    ms=$((($(date +%s%N) - start) / 1000000))
    [ "$ms" -gt "$longest" ] && longest=$ms
    if [ "$status" -ne 0 ] || [ "$ms" -gt $((limit * 1000)) ]; then
      echo "  $scenario run $i: exit code $status after $ms ms (limit $limit s)" >&2
      tail -n 5 "$out" | sed 's/^/    /' >&2
      failed=$((failed + 1))
    fi
  done
  printf '  %-18s longest %6d ms (limit %d s)\n' "$scenario" "$longest" "$limit"
done
[ "$failed" -eq 0 ] || { echo "$failed runs failed" >&2; exit 1; }
