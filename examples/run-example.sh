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
service="" service_pid="" service_status=0 forwarder="" client_pid=""
# The programs started here end with the script.
cleanup() {
  [ -z "$client_pid" ] || kill -TERM "$client_pid" 2>/dev/null
  [ -z "$service_pid" ] || kill -TERM "$service_pid" 2>/dev/null
  wait
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
fail() { echo "run-example: $*" >&2; exit 1; }

# start_service <program> <port> <text of the line it prints once it serves>
# The forwarder of the service's output sees its end. Unless the service is being stopped,
# it leaves the mark "service-ended" and ends the client that is waiting for the service.
# It tells this shell through files, not a signal: a signal would cut short a `wait` of
# this shell, whose status is then lost.
start_service() {
  service=$1
  rm -f "$work/output" "$work/stopping" "$work/service-ended" "$work/client.pid"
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
    service_status=0
    wait "$service_pid" || service_status=$?
    service_pid=""
    fail "$service ended (status $service_status) before it served"
  fi
  {
    cat <&3
    if [ ! -e "$work/stopping" ]; then
      : >"$work/service-ended"
      [ ! -s "$work/client.pid" ] || kill -TERM "$(<"$work/client.pid")" 2>/dev/null
    fi
  } &
  forwarder=$!
  exec 3<&-
}

# run_client <program> <argument>: runs it to its end; fails when it fails or when the
# service ends meanwhile.
run_client() {
  [ ! -e "$work/service-ended" ] || fail "$service ended before $1 started"
  "$dir/$1" "$2" &
  client_pid=$!
  echo "$client_pid" >"$work/client.pid"
  # The service may have ended just before the pid was written down.
  [ ! -e "$work/service-ended" ] || kill -TERM "$client_pid" 2>/dev/null
  local status=0
  wait "$client_pid" || status=$?
  client_pid=""
  rm -f "$work/client.pid"
  if [ -e "$work/service-ended" ]; then
    service_status=0
    wait "$service_pid" || service_status=$?
    service_pid=""
    fail "$service ended (status $service_status) while $1 ran"
  fi
  [ "$status" -eq 0 ] || fail "$1 failed (status $status)"
}

stop_service() {
  : >"$work/stopping"
  kill -TERM "$service_pid" 2>/dev/null
  service_status=0
  wait "$service_pid" || service_status=$?
  service_pid=""
  wait "$forwarder"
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
