#!/usr/bin/env bash
# examples/charge_card against the sandbox, as the README's "Try your own
# host" runs them: for an approved sale, a sale the card declines and one the
# server declines, start the sandbox, run charge_card with the options the
# sandbox prints, check charge_card's outcome line and exit code and what the
# sandbox saw, then stop the sandbox with SIGTERM and check that it ends
# cleanly.
#
#   sandbox_sales.sh <morvane_sandbox> <charge_card>
#
# Loopback and a pseudo-terminal only. Every wait is bounded (the sandbox
# runs under `timeout`, each read of its output has a limit), so the test
# ends by itself; the limits are wide for sanitizer builds on a loaded
# machine.
set -euo pipefail
sandbox=$1
charge_card=$2
work=$(mktemp -d)
sandbox_pid=
drain_pid=
cleanup() {
  [ -n "$sandbox_pid" ] && kill -TERM "$sandbox_pid" 2>/dev/null || true
  [ -n "$drain_pid" ] && wait "$drain_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAILED: $*" >&2
  echo "--- sandbox output" >&2
  cat "$work/sandbox.log" >&2 || true
  echo "--- charge_card output" >&2
  cat "$work/charge_card.log" >&2 || true
  exit 1
}

expect_line() {  # <file> <exact line>
  grep -qxF -- "$2" "$1" || fail "no line \"$2\" in $(basename "$1")"
}

# <scenario> <charge_card's outcome line> <its exit code> <a line the sandbox prints>
sale() {
  local scenario=$1 outcome=$2 expected_status=$3 server_line=$4
  echo "=== $scenario"
  : >"$work/sandbox.log"
  : >"$work/charge_card.log"
  rm -f "$work/out"
  mkfifo "$work/out"
  # The sandbox's output goes through a pipe, read line by line until it
  # has printed the charge_card command, then copied to the log.
  timeout -k 10 500 "$sandbox" --scenario "$scenario" >"$work/out" 2>&1 &
  sandbox_pid=$!
  exec 3<"$work/out"
  local line command=
  while IFS= read -r -t 120 -u 3 line; do
    echo "$line" >>"$work/sandbox.log"
    case $line in
      "  charge_card "*) command=${line#  charge_card }; break ;;
    esac
  done
  [ -n "$command" ] || fail "the sandbox printed no charge_card command"
  cat <&3 >>"$work/sandbox.log" &
  drain_pid=$!
  exec 3<&-

  # A data folder of its own: no pending confirmation from another run.
  local status=0 args
  read -r -a args <<<"$command"
  XDG_DATA_HOME="$work/data-$scenario" timeout -k 10 300 "$charge_card" --amount 12.34 \
    "${args[@]}" >"$work/charge_card.log" 2>&1 || status=$?
  sed 's/^/  charge_card: /' "$work/charge_card.log"
  [ "$status" -eq "$expected_status" ] ||
    fail "charge_card exited with $status, not $expected_status"
  expect_line "$work/charge_card.log" "$outcome"
  [ "$(grep -c '^\[payment\] ' "$work/charge_card.log")" -eq 1 ] ||
    fail "charge_card printed more than one outcome line"

  # The sandbox plays on until it is stopped; its lines of the session are
  # there once charge_card has ended, but the last may still be on its way:
  # stopping it and waiting for its end settles them.
  kill -TERM "$sandbox_pid"
  status=0
  wait "$sandbox_pid" || status=$?
  sandbox_pid=
  wait "$drain_pid" || true
  drain_pid=
  sed 's/^/  sandbox: /' "$work/sandbox.log"
  [ "$status" -eq 0 ] || fail "the sandbox exited with $status after SIGTERM"
  # The sale of charge_card's amount.
  grep -q '^\[server\] received the opening message CHR ([0-9]* bytes, amount 12\.34)$' \
    "$work/sandbox.log" || fail "the server received no card sale of 12.34"
  expect_line "$work/sandbox.log" "$server_line"
  expect_line "$work/sandbox.log" "[server] session closed by the kit with 1000"
  expect_line "$work/sandbox.log" "--- session 1: played to its end"
  expect_line "$work/sandbox.log" "Morvane sandbox: stopped after 1 session(s)"
}

completed() {  # whether the pinpad was asked to complete the sale
  grep -qxF "[pinpad] receives FNC" "$work/sandbox.log"
}

sale approved "[payment] approved (FPS_CONFIRMED)" 0 "[pinpad] receives GOC"
completed || fail "the pinpad saw no completion"
sale declined "[payment] failed (FPS_REVERTED)" 1 \
  "[server] approved the sale, but the card refused to complete it: the kit reverted the approved sale"
completed || fail "the pinpad saw no completion"
grep -q '^\[confirm/revert service\] POST .*: revert$' "$work/sandbox.log" ||
  fail "the confirm/revert service saw no revert"
# The server's decline: the pinpad completes nothing, and the provider is
# told nothing.
sale server-declined "[payment] failed (ERR_FPF)" 1 "[server] sends the decline (FPF)"
! completed || fail "the pinpad was asked to complete a sale the server declined"
! grep -q '^\[confirm/revert service\]' "$work/sandbox.log" ||
  fail "the confirm/revert service was called for a sale the server declined"
echo "charge_card against the sandbox: approved, declined and server-declined as expected"
