#!/usr/bin/env bash
# Installs the kit into a temporary prefix and builds the example hosts
# against it twice, through find_package and through pkg-config, never
# against the source tree; checks that no installed header includes a
# Boost, Asio, OpenSSL, ICU, libplist, Cairo, sd-bus or libudev header;
# repeats the find_package builds against a shared kit and checks that it
# exports everything the installed headers declare; builds the Debian
# package and lists it. JOBS sets the build's parallelism (default: all
# processors).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=${JOBS:-$(nproc)}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

run_example() {  # <binary> : must start, set up and report cleanly
  local out status=0
  out=$("$1" --pinpad "$work/no-such-pinpad" 2>&1) || status=$?
  echo "$out"
  if [ "$status" -ne 3 ] || ! grep -q "^no pinpad at " <<<"$out"; then
    echo "the example host did not report the missing pinpad cleanly (status $status)" >&2
    exit 1
  fi
}

run_host_tasks() {  # <binary> : the dry run sets up and ends cleanly
  local out status=0
  out=$("$1" --dry-run 2>&1) || status=$?
  echo "$out" | grep -v '^\[kit log\]'
  if [ "$status" -ne 0 ] || ! grep -q "^dry run: not run: capture a signature" <<<"$out"; then
    echo "the host of the README's tasks did not end its dry run cleanly (status $status)" >&2
    exit 1
  fi
}

build_kit() {  # <build dir> <prefix> [cmake args...]
  local build=$1 prefix=$2
  shift 2
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX=/usr -DMORVANE_TESTS=OFF -DMORVANE_BENCH=OFF -DMORVANE_TOOLS=OFF "$@" >/dev/null
  cmake --build "$build" -j "$jobs"
  cmake --install "$build" --prefix "$prefix" >/dev/null
}

echo "=== Install (static) into $work/static"
build_kit "$work/build-static" "$work/static"

pcdir=$(dirname "$(find "$work/static" -name morvane.pc)")
echo "=== Installed headers include no Boost, Asio, OpenSSL, ICU, libplist, Cairo, sd-bus or libudev header"
if grep -rnE '#[[:space:]]*include[[:space:]]*[<"](boost/|asio|openssl/|unicode/|plist/|cairo|systemd/|libudev)' \
    "$work/static/include"; then
  echo "an installed header includes a library the host does not link against" >&2
  exit 1
fi
# Each installed header compiles on its own with nlohmann/json alone.
for header in $(cd "$work/static/include" && find morvane -name '*.h' | sort); do
  echo "#include <$header>" | g++ -std=c++20 -Wall -Wextra -Wpedantic -Werror -fsyntax-only \
    -I "$work/static/include" -x c++ - || { echo "$header does not compile alone" >&2; exit 1; }
done
# Nothing of the kit's Asio configuration reaches a host.
if grep -rn "BOOST_" "$(dirname "$pcdir")/cmake/morvane" "$pcdir/morvane.pc"; then
  echo "the kit's Boost macros reach its users" >&2
  exit 1
fi

echo "=== Example host through find_package"
cmake -S examples/charge_card -B "$work/example-cmake" -G Ninja \
  -DCMAKE_PREFIX_PATH="$work/static" >/dev/null
cmake --build "$work/example-cmake"
run_example "$work/example-cmake/charge_card"
cmake -S examples/host_tasks -B "$work/tasks-cmake" -G Ninja \
  -DCMAKE_PREFIX_PATH="$work/static" >/dev/null
cmake --build "$work/tasks-cmake"
run_host_tasks "$work/tasks-cmake/host_tasks"

echo "=== Example host through pkg-config"
PKG_CONFIG_PATH="$pcdir" pkg-config --modversion morvane
g++ -std=c++20 -Wall -Wextra -Werror examples/charge_card/main.cpp -o "$work/charge_card_pc" \
  $(PKG_CONFIG_PATH="$pcdir" pkg-config --cflags --libs morvane)
run_example "$work/charge_card_pc"
g++ -std=c++20 -Wall -Wextra -Werror examples/host_tasks/main.cpp -o "$work/host_tasks_pc" \
  $(PKG_CONFIG_PATH="$pcdir" pkg-config --cflags --libs morvane)
run_host_tasks "$work/host_tasks_pc"

echo "=== Shared build: SONAME, exported symbols, example host"
build_kit "$work/build-shared" "$work/shared" -DBUILD_SHARED_LIBS=ON
so=$(find "$work/shared" -name 'libmorvane.so.*.*' | head -n1)
readelf -d "$so" | grep SONAME
exported=$(nm -DC --defined-only "$so" | grep -c ' [TWVu] ' || true)
internal=$(nm -DC --defined-only "$so" | grep -cE ' [TW] morvane::(MessageHandler|JsonText|LogMask|TlsContext)::' || true)
echo "exported functions: $exported, of internal classes: $internal"
if [ "$internal" -ne 0 ]; then
  echo "the shared kit exports internal classes" >&2
  exit 1
fi
cmake -S examples/charge_card -B "$work/example-shared" -G Ninja \
  -DCMAKE_PREFIX_PATH="$work/shared" >/dev/null
cmake --build "$work/example-shared"
run_example "$work/example-shared/charge_card"
cmake -S examples/host_tasks -B "$work/tasks-shared" -G Ninja \
  -DCMAKE_PREFIX_PATH="$work/shared" >/dev/null
cmake --build "$work/tasks-shared"
run_host_tasks "$work/tasks-shared/host_tasks"

echo "=== Shared build: everything the installed headers declare is exported"
bash scripts/check-exports.sh "$work/shared"

echo "=== Debian package"
(cd "$work/build-static" && cpack -G DEB >/dev/null)
deb=$(ls "$work"/build-static/*.deb)
dpkg-deb --info "$deb" | sed -n '/Package:/,/Description:/p'
dpkg-deb --contents "$deb"
