#!/usr/bin/env bash
# Runs the examples as the README runs them by hand: the entities of the configuration-
# control library; a configuration service and, twice against it, its client scenario; a
# telemetry service (on port + 1) and its client scenario; a publisher (on port + 2) and
# its subscribers. Each service runs in the background; its client starts once the
# service says that it serves, and the service is stopped after its client. A service
# that ends on its own fails the run at once, and ends a client that is waiting for it.
#   run-example.sh <folder of the example programs> [port]
set -u
dir=${1:?usage: run-example.sh <folder of the example programs> [port]}
port=${2:-47311}
for program in print-entities configuration-service configuration-client telemetry-service telemetry-client \
               value-publisher value-subscribers; do
  [ -x "$dir/$program" ] || { echo "missing $dir/$program (build the examples first)" >&2; exit 2; }
done
work=$(mktemp -d)
service="" service_pid="" service_status=0 forwarder="" client_pid="" stopping="" service_ended=""
# The programs started here end with the script.
cleanup() {
  [ -z "$client_pid" ] || kill -TERM "$client_pid" 2>/dev/null
  [ -z "$service_pid" ] || kill -TERM "$service_pid" 2>/dev/null
  wait
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
# The forwarder of the service's output signals its end: the service has exited.
on_service_end() {
  [ -n "$stopping" ] && return
  service_ended=yes
  [ -z "$client_pid" ] || kill -TERM "$client_pid" 2>/dev/null
}
trap on_service_end USR1
fail() { echo "run-example: $*" >&2; exit 1; }
# reap <pid>: waits for its end, also when the service's end interrupts the wait, and
# returns its status.
reap() {
  local status=0
  wait "$1" || status=$?
  while kill -0 "$1" 2>/dev/null; do
    status=0
    wait "$1" || status=$?
  done
  return "$status"
}
# Waits for the service's end and sets service_status.
reap_service() {
  service_status=0
  reap "$service_pid" || service_status=$?
  service_pid=""
}

# start_service <program> <port> <text of the line it prints once it serves>
start_service() {
  service=$1
  stopping="" service_ended=""
  rm -f "$work/output"
  mkfifo "$work/output"
  "$dir/$service" "$2" >"$work/output" 2>&1 &
  service_pid=$!
  exec 3<"$work/output"
  local line serving=""
  while IFS= read -r line <&3; do
    echo "$line"
    if [[ "$line" == *"$3"* ]]; then serving=yes; break; fi
  done
  if [ -z "$serving" ]; then
    reap_service
    fail "$service ended (status $service_status) before it served"
  fi
  { cat <&3; kill -USR1 $$ 2>/dev/null; } &
  forwarder=$!
  exec 3<&-
}

# run_client <program> <argument>: runs it to its end; fails when it fails or when the
# service ends meanwhile.
run_client() {
  [ -z "$service_ended" ] || fail "$service ended before $1 started"
  "$dir/$1" "$2" &
  client_pid=$!
  local status=0
  reap "$client_pid" || status=$?
  client_pid=""
  if [ -n "$service_ended" ]; then
    reap_service
    fail "$service ended (status $service_status) while $1 ran"
  fi
  [ "$status" -eq 0 ] || fail "$1 failed (status $status)"
}

stop_service() {
  stopping=yes
  kill -TERM "$service_pid" 2>/dev/null
  reap_service
  reap "$forwarder"
  [ "$service_status" -eq 0 ] || fail "$service failed (status $service_status)"
}

echo "== entities created through the library's factories, with their encodings"
"$dir/print-entities" || fail "print-entities failed"

echo "== a configuration service and a client, run twice"
start_service configuration-service "$port" "] serving "
run_client configuration-client "$port"
run_client configuration-client "$port"
stop_service

echo "== a telemetry service and a client"
start_service telemetry-service "$((port + 1))" "] serving "
run_client telemetry-client "$((port + 1))"
stop_service

echo "== a publisher and subscribers of configuration values, in two processes"
start_service value-publisher "$((port + 2))" "] publishing "
run_client value-subscribers "$((port + 2))"
stop_service
echo "example finished"
