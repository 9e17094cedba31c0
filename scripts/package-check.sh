#!/usr/bin/env bash
# The kit as its users build, install and link it, never against the source
# tree. In a copy of the tree:
#  - runs the README's install command as written, as root, into a staging
#    root (a static kit), and checks the installed headers (no Boost, Asio,
#    OpenSSL, ICU, libplist, Cairo, sd-bus or libudev header; each compiles
#    alone), morvane.pc's flags and the example hosts (charge_card,
#    host_tasks: every task of the README's table) through find_package and
#    through pkg-config;
#  - links the whole static kit into a host's own shared object: it exports
#    no Asio symbol, and nothing of Boost's with -Wl,--exclude-libs;
#  - runs the README's Debian packages command (a shared build): SONAME, the
#    exported symbols (the public API alone, and every function the
#    installed headers declare among them), the example hosts;
#  - shows the packages' control fields, runs lintian on them, and builds and
#    runs the example host from their files unpacked into a scratch root,
#    through find_package and through pkg-config limited to the kit's and
#    nlohmann's .pc files, with the shared and with the static library.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

run_example() {  # <binary> : must start, set up and report cleanly
  local out status=0
  # A data folder of its own: the charge's persisted ids stay in the scratch folder.
  out=$(XDG_DATA_HOME="$work/example-data" "$1" --pinpad "$work/no-such-pinpad" 2>&1) || status=$?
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

# The commands of the README's code block that follows the line
# "<!-- package-check: <name> -->".
readme_commands() {  # <name>
  awk -v mark="<!-- package-check: $1 -->" '
    $0 == mark { found = 1; next }
    found && /^    / { sub(/^    /, ""); print; started = 1; next }
    found && started { exit }
  ' "$root/README.md"
}

run_readme() {  # <name> <folder>: prints the block, runs it there
  local commands
  commands=$(readme_commands "$1")
  if [ -z "$commands" ]; then
    echo "README.md has no code block after <!-- package-check: $1 -->" >&2
    exit 1
  fi
  sed 's/^/  $ /' <<<"$commands"
  (cd "$2" && bash -euo pipefail -c "$commands")
}

only_kit_cflags() {  # <cflags> <the kit's include folder>: -I of the kit or nlohmann alone
  local flag
  for flag in $1; do
    case "$flag" in
      -I/usr/include) ;;  # nlohmann/json's
      -I*) [ "$(realpath -m "${flag#-I}")" = "$(realpath -m "$2")" ] || {
             echo "pkg-config --cflags gives more than the kit's and nlohmann's include folders: $1" >&2
             exit 1; } ;;
      *) echo "pkg-config --cflags gives more than include folders: $1" >&2; exit 1 ;;
    esac
  done
}

echo "=== A copy of the tree for the README's commands: $work/src"
mkdir -p "$work/src"
git ls-files -z --cached --others --exclude-standard |
  tar --null -T - --ignore-failed-read -cf - 2>/dev/null | tar -xf - -C "$work/src"

echo "=== The README's install command, as written (as root, into a staging root)"
DESTDIR="$work/readme-root" run_readme install "$work/src"
# The installed tree finds its files from its own place: move it.
mv "$work/readme-root/usr/local" "$work/static"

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
PKG_CONFIG_PATH="$pcdir" pkg-config --cflags --libs --static morvane
only_kit_cflags "$(PKG_CONFIG_PATH="$pcdir" pkg-config --cflags morvane)" "$work/static/include"
g++ -std=c++20 -Wall -Wextra -Werror examples/charge_card/main.cpp -o "$work/charge_card_pc" \
  $(PKG_CONFIG_PATH="$pcdir" pkg-config --cflags --libs morvane)
run_example "$work/charge_card_pc"
g++ -std=c++20 -Wall -Wextra -Werror examples/host_tasks/main.cpp -o "$work/host_tasks_pc" \
  $(PKG_CONFIG_PATH="$pcdir" pkg-config --cflags --libs morvane)
run_host_tasks "$work/host_tasks_pc"

echo "=== A host's shared object with the whole static kit in it"
# One line of the host's own; --whole-archive brings in every object of the
# kit, Asio's and Beast's compiled code included.
echo 'int host_entry() { return 0; }' >"$work/host.cpp"
static_library=$(find "$work/static" -name libmorvane.a)
host_object() {  # <output> [linker options]
  local out=$1
  shift
  g++ -std=c++20 -shared -fPIC "$work/host.cpp" -o "$out" "$@" \
    -Wl,--whole-archive "$static_library" -Wl,--no-whole-archive \
    $(PKG_CONFIG_PATH="$pcdir" pkg-config --libs --static morvane)
}
host_object "$work/libhost.so"
nm -D --defined-only -C "$work/libhost.so" >"$work/host-symbols"
count() { grep -c "$1" "$work/host-symbols" || true; }
total=$(wc -l <"$work/host-symbols")
boost=$(count 'boost::')
echo "exported: $total symbols: the host's own 1; boost::asio: $(count 'boost::asio');" \
  "boost:: (the classes Boost itself marks visible): $boost;" \
  "standard library template instances: $((total - boost - 1))"
{ grep 'boost::' "$work/host-symbols" || true; } | cut -d' ' -f3- |
  sed -E 's/^(typeinfo name for|typeinfo for|vtable for) //' |
  { grep -oE '^boost::(wrapexcept<[a-z_:]+|[a-z_]+::[a-z_]+)' || true; } | sort | uniq -c
if [ "$(count 'boost::asio')" -ne 0 ]; then
  echo "a host's shared object re-exports the kit's Asio" >&2
  exit 1
fi
# The host's own --exclude-libs hides the rest.
host_object "$work/libhost-excluded.so" -Wl,--exclude-libs,libmorvane.a
left=$(nm -D --defined-only -C "$work/libhost-excluded.so" | grep -vc ' host_entry()$' || true)
echo "with -Wl,--exclude-libs,libmorvane.a: $left symbols besides the host's own"
[ "$left" -eq 0 ] || { echo "the host's --exclude-libs left symbols of the kit" >&2; exit 1; }

echo "=== The README's Debian packages command (shared build)"
run_readme packages "$work/src"
build_deb="$work/src/build-deb"
cmake --install "$build_deb" --prefix "$work/shared" >/dev/null

echo "=== Shared build: SONAME, exported symbols, example host"
so=$(find "$work/shared" -name 'libmorvane.so.*.*' | head -n1)
readelf -d "$so" | grep SONAME
# The public API alone: no Boost, nothing but the kit's, no class that a host
# cannot name from the installed headers.
python3 scripts/check-exports.py "$so" "$work/shared/include"
cmake -S examples/charge_card -B "$work/example-shared" -G Ninja \
  -DCMAKE_PREFIX_PATH="$work/shared" >/dev/null
cmake --build "$work/example-shared"
run_example "$work/example-shared/charge_card"
cmake -S examples/host_tasks -B "$work/tasks-shared" -G Ninja \
  -DCMAKE_PREFIX_PATH="$work/shared" >/dev/null
cmake --build "$work/tasks-shared"
run_host_tasks "$work/tasks-shared/host_tasks"

echo "=== Shared build: everything the installed headers declare is exported"
bash scripts/check-public-api.sh "$work/shared"

echo "=== Debian packages: control fields"
runtime_deb=$(ls "$build_deb"/libmorvane0_*.deb)
dev_deb=$(ls "$build_deb"/libmorvane-dev_*.deb)
for deb in "$runtime_deb" "$dev_deb"; do
  echo "--- $(basename "$deb")"
  dpkg-deb --info "$deb"
  dpkg-deb --contents "$deb"
done
version=$(dpkg-deb --field "$runtime_deb" Version)
runtime_depends=$(dpkg-deb --field "$runtime_deb" Depends)
dev_depends=$(dpkg-deb --field "$dev_deb" Depends)
controls=$(dpkg-deb --ctrl-tarfile "$runtime_deb" | tar -t)
[[ "$version" == *-* ]] || { echo "the version $version has no Debian revision" >&2; exit 1; }
for library in libc6 libstdc++6 libssl3 libicu72 libplist3 libcairo2 libsystemd0 libudev1; do
  sed 's/, /\n/g' <<<"$runtime_depends" | cut -d' ' -f1-2 | grep -qxF "$library (>=" ||
    { echo "libmorvane0's Depends lack a versioned $library: $runtime_depends" >&2; exit 1; }
done
grep -qF "libmorvane0 (= $version)" <<<"$dev_depends" ||
  { echo "libmorvane-dev does not depend on libmorvane0 (= $version): $dev_depends" >&2; exit 1; }
for file in ./shlibs ./triggers; do
  grep -qx "$file" <<<"$controls" || { echo "libmorvane0 has no $file" >&2; exit 1; }
done

echo "=== Debian packages: lintian"
status=0
report=$(lintian --fail-on error -EvIL +pedantic --show-overrides "$runtime_deb" "$dev_deb" 2>&1) ||
  status=$?
grep -v '^running with root privileges' <<<"$report" || true
echo "lintian: $(grep -c '^E: ' <<<"$report" || true) errors, $(grep -c '^W: ' <<<"$report" || true) warnings," \
  "$(grep -c '^[IP]: ' <<<"$report" || true) notes, $(grep -c '^O: ' <<<"$report" || true) overridden"
[ "$status" -eq 0 ] || { echo "lintian reports errors (exit $status)" >&2; exit 1; }

echo "=== Example host from the packages' files, unpacked into $work/debroot"
dpkg-deb -x "$runtime_deb" "$work/debroot"
dpkg-deb -x "$dev_deb" "$work/debroot"
libdir="$work/debroot/usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)"
[ -f "$libdir/libmorvane.a" ] && [ -L "$libdir/libmorvane.so" ] && [ -L "$libdir/libmorvane.so.0" ] ||
  { echo "the packages do not hold the libraries in $libdir" >&2; exit 1; }
uses_packaged_library() {  # <binary>: links libmorvane.so.0 of the unpacked root
  ldd "$1" | grep -F "libmorvane.so.0 => $libdir/libmorvane.so.0" ||
    { echo "$1 does not link the unpacked libmorvane.so.0" >&2; ldd "$1" >&2; exit 1; }
}
links_no_library() {  # <binary>: holds the static kit
  if ldd "$1" | grep -F libmorvane; then
    echo "$1 links a shared kit" >&2
    exit 1
  fi
}
export LD_LIBRARY_PATH="$libdir"

echo "--- find_package: morvane::morvane (shared), morvane::morvane_static"
cmake -S examples/charge_card -B "$work/example-deb" -G Ninja \
  -DCMAKE_PREFIX_PATH="$work/debroot/usr" >/dev/null
cmake --build "$work/example-deb"
uses_packaged_library "$work/example-deb/charge_card"
run_example "$work/example-deb/charge_card"
mkdir -p "$work/static-host"
cat >"$work/static-host/CMakeLists.txt" <<EOF
cmake_minimum_required(VERSION 3.25)
project(charge_card_static LANGUAGES CXX)
set(CMAKE_CXX_STANDARD 20)
find_package(morvane 0.1 REQUIRED)
add_executable(charge_card_static "$root/examples/charge_card/main.cpp")
target_link_libraries(charge_card_static PRIVATE morvane::morvane_static)
EOF
cmake -S "$work/static-host" -B "$work/static-host/build" -G Ninja \
  -DCMAKE_PREFIX_PATH="$work/debroot/usr" >/dev/null
cmake --build "$work/static-host/build"
links_no_library "$work/static-host/build/charge_card_static"
run_example "$work/static-host/build/charge_card_static"

echo "--- pkg-config, limited to the kit's and nlohmann's .pc files"
mkdir -p "$work/pc-nlohmann"
cp "$(pkg-config --variable=pcfiledir nlohmann_json)/nlohmann_json.pc" "$work/pc-nlohmann/"
limited_pkg_config() {
  PKG_CONFIG_LIBDIR="$libdir/pkgconfig:$work/pc-nlohmann" PKG_CONFIG_PATH="" pkg-config "$@"
}
for module in morvane morvane-static; do
  echo "$module: $(limited_pkg_config --cflags --libs "$module")"
  only_kit_cflags "$(limited_pkg_config --cflags "$module")" "$work/debroot/usr/include"
  g++ -std=c++20 -Wall -Wextra -Werror examples/charge_card/main.cpp -o "$work/charge_card_$module" \
    $(limited_pkg_config --cflags --libs "$module")
done
uses_packaged_library "$work/charge_card_morvane"
run_example "$work/charge_card_morvane"
links_no_library "$work/charge_card_morvane-static"
run_example "$work/charge_card_morvane-static"
