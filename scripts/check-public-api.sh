#!/usr/bin/env bash
# Everything the installed headers declare is exported by the shared kit: a
# host that calls it links. Collects, from clang's AST of all installed
# headers, the mangled names of every function and static data member of
# namespace morvane that the library must define (scripts/public-symbols.py
# says which), then compiles and links a program that references each of
# them against the installed libmorvane.so, and runs it. Fails, naming each
# declaration, when one is not exported.
#
#   bash scripts/check-public-api.sh <prefix of an installed shared kit>
set -euo pipefail
export LC_ALL=C
prefix=$(realpath "${1:?usage: check-public-api.sh <prefix of an installed shared kit>}")
cd "$(dirname "$0")/.."
root=$(pwd)
cxx=${CXX:-g++}
include="$prefix/include"
so=$(find "$prefix" -name 'libmorvane.so' | head -n1)
if [ -z "$so" ] || [ ! -d "$include/morvane" ]; then
  echo "no shared kit installed under $prefix" >&2
  exit 1
fi
libdir=$(dirname "$so")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

(cd "$include" && find morvane -name '*.h' | sort | sed 's/.*/#include <&>/') >"$work/headers.cpp"
clang++-14 -std=c++20 -fsyntax-only -I "$include" -Xclang -ast-dump=json \
  -Xclang -ast-dump-filter=morvane "$work/headers.cpp" >"$work/ast.json"
count=$(python3 "$root/scripts/public-symbols.py" "$work/ast.json" "$work/symbols.cpp" \
  "$work/names.txt")
echo "public functions and static data members of the installed headers: $count"

# The names the library exports, to name what is missing before the link
# says it less readably.
nm -D --defined-only "$so" | awk '{print $NF}' | sort -u >"$work/exported.txt"
missing=$(sort -u "$work/names.txt" | comm -23 - "$work/exported.txt")
if [ -n "$missing" ]; then
  echo "declared in the installed headers but not exported by $(basename "$so"):" >&2
  c++filt <<<"$missing" | sed 's/^/  /' >&2
fi

"$cxx" -std=c++20 -c "$work/symbols.cpp" -o "$work/symbols.o"
if ! "$cxx" "$work/symbols.o" -o "$work/symbols" -L "$libdir" -lmorvane \
    -Wl,-rpath,"$libdir" 2>"$work/link.txt"; then
  grep -o "undefined reference to .*" "$work/link.txt" | sort -u | sed 's/^/  /' >&2 || cat "$work/link.txt" >&2
  echo "the program that references every public function does not link against the shared kit" >&2
  exit 1
fi
resolved=$(LD_BIND_NOW=1 "$work/symbols")
echo "linked and resolved against $(basename "$so"): $resolved"
[ -z "$missing" ]
