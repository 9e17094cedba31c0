#!/usr/bin/env bash
# Sets up, builds and runs the demo host. Its options (--scenario approved,
# declined, server-declined, cancel, pix, void, pix-return, ...) follow the
# command: see --help, which prints the usage at once, without setting up or
# building. The exit code is the demo host's: 0 when the operation ended as
# its scenario expects (a declined sale's failure too), 1 when it did not, 2
# for an argument error, 3 when the kit refused the arguments. The build runs
# CMAKE_BUILD_PARALLEL_LEVEL jobs (default: the number of processors).
set -euo pipefail
cd "$(dirname "$0")/.."
for arg in "$@"; do
  if [ "$arg" = --help ] || [ "$arg" = -h ]; then
    echo "bash scripts/demo.sh [options]: sets up, builds and runs the demo host with them"
    cat tools/demo_host/usage.txt
    exit 0
  fi
done
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" --target morvane_demo
./build/morvane_demo "$@"
