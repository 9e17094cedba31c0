#!/usr/bin/env bash
# examples/charge_card against the sandbox, as the README's "Try your own
# host" runs them: for an approved sale, a sale the card declines and one the
# server declines, start the sandbox, run charge_card with the options the
# sandbox prints, check charge_card's outcome line and exit code and what the
# sandbox saw, then stop the sandbox with SIGTERM and check that it ends
# cleanly. Then two declined sales against one sandbox: each has its own
# transaction id, which its revert names.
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
sandbox_args=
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

expect_line_starting() {  # <file> <the start of a line>
  local line
  while IFS= read -r line; do
    [[ $line == "$2"* ]] && return 0
  done <"$1"
  fail "no line starting \"$2\" in $(basename "$1")"
}

# Starts the sandbox with <scenario> and reads its output until it has
# printed the charge_card command, whose options go to $sandbox_args; the
# rest of its output is copied to sandbox.log as it comes.
start_sandbox() {
  local scenario=$1
  : >"$work/sandbox.log"
  rm -f "$work/out"
  mkfifo "$work/out"
  timeout -k 10 500 "$sandbox" --scenario "$scenario" >"$work/out" 2>&1 &
  sandbox_pid=$!
  exec 3<"$work/out"
  local line
  sandbox_args=
  while IFS= read -r -t 120 -u 3 line; do
    echo "$line" >>"$work/sandbox.log"
    case $line in
      "  charge_card "*) sandbox_args=${line#  charge_card }; break ;;
    esac
  done
  [ -n "$sandbox_args" ] || fail "the sandbox printed no charge_card command"
  cat <&3 >>"$work/sandbox.log" &
  drain_pid=$!
  exec 3<&-
}

# Runs charge_card with the sandbox's options, in a data folder of its own
# (<name>: no pending confirmation from another run), and checks its one
# outcome line and exit code.
# <name> <charge_card's outcome line> <its exit code>
charge() {
  local name=$1 outcome=$2 expected_status=$3 status=0 args
  : >"$work/charge_card.log"
  read -r -a args <<<"$sandbox_args"
  XDG_DATA_HOME="$work/data-$name" timeout -k 10 300 "$charge_card" --amount 12.34 \
    "${args[@]}" >"$work/charge_card.log" 2>&1 || status=$?
  sed 's/^/  charge_card: /' "$work/charge_card.log"
  [ "$status" -eq "$expected_status" ] ||
    fail "charge_card exited with $status, not $expected_status"
  expect_line "$work/charge_card.log" "$outcome"
  [ "$(grep -c '^\[payment\] ' "$work/charge_card.log")" -eq 1 ] ||
    fail "charge_card printed more than one outcome line"
}

# The sandbox plays on until it is stopped; its lines of the last session
# are there once charge_card has ended, but the last may still be on its
# way: stopping it and waiting for its end settles them.
stop_sandbox() {
  local status=0
  kill -TERM "$sandbox_pid"
  wait "$sandbox_pid" || status=$?
  sandbox_pid=
  wait "$drain_pid" || true
  drain_pid=
  sed 's/^/  sandbox: /' "$work/sandbox.log"
  [ "$status" -eq 0 ] || fail "the sandbox exited with $status after SIGTERM"
}

# <scenario> <charge_card's outcome line> <its exit code> <the start of a
# line the sandbox prints>
sale() {
  local scenario=$1 outcome=$2 expected_status=$3 server_line=$4
  echo "=== $scenario"
  start_sandbox "$scenario"
  charge "$scenario" "$outcome" "$expected_status"
  stop_sandbox
  # The sale of charge_card's amount.
  grep -q '^\[server\] received the opening message CHR ([0-9]* bytes, amount 12\.34)$' \
    "$work/sandbox.log" || fail "the server received no card sale of 12.34"
  expect_line_starting "$work/sandbox.log" "$server_line"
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
sale server-declined "[payment] failed (ERR_FPF)" 1 \
  "[server] sends the decline (FPF) of transaction tr_demo_"
! completed || fail "the pinpad was asked to complete a sale the server declined"
! grep -q '^\[confirm/revert service\]' "$work/sandbox.log" ||
  fail "the confirm/revert service was called for a sale the server declined"

# Two sales of one sandbox run are two transactions: each result names its
# own, and each revert names the sale it undoes.
echo "=== two declined sales of one sandbox run"
start_sandbox declined
charge first "[payment] failed (FPS_REVERTED)" 1
charge second "[payment] failed (FPS_REVERTED)" 1
stop_sandbox
expect_line "$work/sandbox.log" "Morvane sandbox: stopped after 2 session(s)"
mapfile -t sent < <(sed -n 's/^\[server\] sends the result (FPS) of transaction \(.*\)$/\1/p' \
  "$work/sandbox.log")
mapfile -t reverted < <(sed -n \
  's|^\[confirm/revert service\] POST .*/transactions/\([^/]*\): revert$|\1|p' "$work/sandbox.log")
[ "${#sent[@]}" -eq 2 ] || fail "the server sent ${#sent[@]} results with a transaction, not 2"
[ "${sent[0]}" != "${sent[1]}" ] || fail "both sales are transaction ${sent[0]}"
[ "${reverted[*]}" = "${sent[*]}" ] ||
  fail "the reverts name ${reverted[*]}, not the sales ${sent[*]}"
echo "charge_card against the sandbox: approved, declined and server-declined as expected;" \
  "two sales of one run, two transactions"
