#!/usr/bin/env bash
# The example hosts' argument errors: each exits with 2 and names the
# argument on standard error (never a value that may hold a secret, such as
# a --host with user information); --help prints the usage and exits with 0.
# An amount the kit refuses is refused at the call, before the pinpad is
# opened, with the kit's reason and limit. A charge_card --pinpad where no
# pinpad can be opened exits with 3: the kit fails the charge before any
# server session. None of them needs a pinpad or the network.
#
#   argument_errors.sh <charge_card> <host_tasks>
set -euo pipefail
charge_card=$1
host_tasks=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export XDG_DATA_HOME="$work/data"
failed=0

# <program> <expected exit code> <text its output must hold> <arguments...>
check() {
  local program=$1 expected=$2 text=$3
  shift 3
  local status=0
  timeout -k 5 60 "$program" "$@" >"$work/out" 2>"$work/err" || status=$?
  local name
  name=$(basename "$program")
  echo "$name $* -> $status: $(head -n1 "$work/err")"
  if [ "$status" -ne "$expected" ]; then
    echo "  FAILED: exit code $status, not $expected" >&2
    failed=1
  fi
  if ! grep -qF -- "$text" "$work/out" "$work/err"; then
    echo "  FAILED: no \"$text\" in its output" >&2
    failed=1
  fi
  if grep -qF "secret" "$work/out" "$work/err"; then
    echo "  FAILED: the refused value reached its output" >&2
    failed=1
  fi
}

for program in "$charge_card" "$host_tasks"; do
  check "$program" 2 "--host refused" --host https://x
  check "$program" 2 "--host refused" --host https://user:secret@pay.example.com
  check "$program" 2 "--host refused" --host pay.example.com/v1
  check "$program" 2 "--amount abc: not a number" --amount abc
  check "$program" 2 "--pinpad needs a value" --pinpad
  check "$program" 2 "unknown argument --colour" --colour red
  check "$program" 0 "usage: $(basename "$program")" --help
done
check "$charge_card" 2 \
  "--amount refused: valueToCharge is above its maximum: 100000000000000 cents, at most 2147483647 cents" \
  --amount 1e12 --pinpad "$work/no-such-tty"
check "$charge_card" 2 \
  "--amount refused: valueToCharge is negative: -1 cents, from 0 to 2147483647 cents" \
  --amount -0.01 --pinpad "$work/no-such-tty"
for pinpad in "$work/no-such-tty" "$work"; do
  check "$charge_card" 3 "no pinpad at $pinpad: " --pinpad "$pinpad"
done
exit "$failed"
