#!/usr/bin/env bash
# How the examples fail: each case starts the programs concerned and checks that they end
# within a bound and say why.
#   no-service     a client with no service gives up within its 15 s and names the address;
#   wrong-service  a configuration client at a telemetry service ends with the service's
#                  answer ("Unknown service"), with the exception's class;
#   telemetry-wrong-service
#                  a telemetry client at a configuration service ends with that answer and
#                  names the service it asked for;
#   no-publisher   subscribers with no publisher say at once what they wait for and where,
#                  and give up after their 30 s naming it again;
#   port-taken     run-example.sh, whose first service cannot bind since another program
#                  holds the port, stops at once with the service's cause;
#   sigint         SIGINT ends the publisher in order (status 0), as SIGTERM does.
# The bounds are generous: what they tell apart is seconds from minutes or never.
# Usage: run-failure-case.sh <case> <folder of the example programs> <port>
set -euo pipefail
case=$1 dir=$2 port=$3
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  wait
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "$case: $*" >&2; exit 1; }

# start <program> <port> <text of its ready line>: returns once the program printed that
# line; its output stays readable on descriptor 3 until the end.
start() {
  mkfifo "$work/$1"
  "$dir/$1" "$2" >"$work/$1" 2>&1 &
  pids+=($!)
  exec 3<"$work/$1"
  local line
  while IFS= read -r line <&3; do
    echo "$line"
    [[ "$line" != *"$3"* ]] || return 0
  done
  fail "$1 ended before it printed \"$3\""
}

# expect <seconds> <status> <text> <command...>: the command ends within the bound with the
# status and prints the text.
expect() {
  local bound=$1 status=$2 text=$3 got=0
  shift 3
  timeout --kill-after=5 "$bound" "$@" >"$work/out" 2>&1 || got=$?
  cat "$work/out"
  [ "$got" -ne 124 ] || fail "$1 did not end within $bound s"
  [ "$got" -eq "$status" ] || fail "$1 ended with status $got, not $status"
  grep -qF -- "$text" "$work/out" || fail "$1 did not say \"$text\""
}

case "$case" in
no-service)
  expect 60 1 "no service at tcp://127.0.0.1:$port" "$dir/configuration-client" "$port"
  ;;
wrong-service)
  start telemetry-service "$port" "] serving "
  expect 60 1 "qor::tov::TovException: Code:6 Message:Unknown service" "$dir/configuration-client" "$port"
  ;;
telemetry-wrong-service)
  start configuration-service "$port" "] serving "
  expect 60 1 "failed: qor::tov::TovException: Code:6 Message:Unknown service (asking for TelemetryService at tcp://127.0.0.1:$port)" \
    "$dir/telemetry-client" "$port"
  ;;
no-publisher)
  where="/plant/thresholds from a publisher at tcp://127.0.0.1:$port"
  expect 90 1 "no value arrived on $where within 30 s" "$dir/value-subscribers" "$port"
  head -n 1 "$work/out" | grep -qF "waiting up to 30 s for a whole round of values (versions 1 to 3) on $where" ||
    fail "value-subscribers did not begin by saying what it waits for"
  ;;
port-taken)
  # A publisher holds the port: a client that connects there is never answered.
  start value-publisher "$port" "] publishing "
  expect 60 1 "configuration-service ended (status 1) before it served" "$source_dir/examples/run-example.sh" "$dir" "$port"
  grep -qF "qor::tov::TovException: WobServer failed to bind tcp://127.0.0.1:$port: Address already in use" "$work/out" ||
    fail "the service's cause is missing"
  ;;
sigint)
  start value-publisher "$port" "] publishing "
  kill -INT "${pids[0]}"
  status=0
  timeout 60 tail --pid="${pids[0]}" -f /dev/null || fail "value-publisher did not end within 60 s of SIGINT"
  wait "${pids[0]}" || status=$?
  pids=()
  [ "$status" -eq 0 ] || fail "value-publisher ended with status $status on SIGINT"
  ;;
*) fail "unknown case" ;;
esac
echo "$case: passed"
