#!/usr/bin/env bash
# Every `#include "morvane/..."` written in the tree names a file of the tree:
# morvane/<path> itself, or the morvane/<path>.in template that configuring
# the kit turns into it. Needs no build folder.
set -euo pipefail
cd "$(dirname "$0")/.."

missing=0
checked=0
while IFS=: read -r file line include; do
  path=$(sed -E 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"([^"]+)".*/\1/' <<<"$include")
  checked=$((checked + 1))
  if [ ! -f "$path" ] && [ ! -f "$path.in" ]; then
    echo "$file:$line: #include \"$path\" names no file of the tree" >&2
    missing=$((missing + 1))
  fi
done < <(git ls-files -z -- '*.h' '*.cpp' '*.h.in' '*.hpp' |
           xargs -0 grep -HnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"morvane/' || true)

echo "includes of the kit checked: $checked, without a file: $missing"
[ "$missing" -eq 0 ]
