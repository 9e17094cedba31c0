#!/usr/bin/env bash
# Sets up, builds and runs the demo host. Its options (--scenario approved,
# pix, void, pix-return, ...) follow the command: see --help.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target morvane_demo
./build/morvane_demo "$@"
