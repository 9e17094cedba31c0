#!/usr/bin/env bash
# Sets up, builds with warnings as errors, and runs every test. The build
# and ctest run CMAKE_BUILD_PARALLEL_LEVEL jobs (default: the number of
# processors), as scripts/demo.sh does.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMORVANE_WERROR=ON
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs"
