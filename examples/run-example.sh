#!/bin/sh
# Runs the examples: a configuration service with a client scenario against it, then a
# telemetry service (on the next port) with its client scenario; each service is stopped
# after its client. Last a publish/subscribe scenario on port + 2: subscribers started
# first, a publisher after them, in two processes. Usage: run-example.sh <build-dir> [port]
set -u
build=${1:?usage: run-example.sh <build-dir> [port]}
port=${2:-47311}
lib="$build/icdTypes/ConfigurationControl/wob"
telemetry_lib="$build/icdTypes/QesTelemetryManagement/wob"
publisher="$build/examples/value-publisher"
subscribers="$build/examples/value-subscribers"
for f in "$build/examples/configuration-service" "$build/examples/configuration-client" \
         "$build/examples/telemetry-service" "$build/examples/telemetry-client" \
         "$publisher" "$subscribers" \
         "$lib/libtov-wob-configurationcontrol.so.6.0" "$telemetry_lib/libtov-wob-qestelemetrymanagement.so.6.0"; do
  [ -e "$f" ] || { echo "missing $f (build the examples first)" >&2; exit 2; }
done
export LD_LIBRARY_PATH="$lib:$telemetry_lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"

# scenario <service> <client> <port>: the service in the background, the client against it.
scenario() {
  "$1" "$3" &
  pid=$!
  trap 'kill "$pid" 2>/dev/null' EXIT INT TERM
  "$2" "$3"
  status=$?
  kill -TERM "$pid" 2>/dev/null
  wait "$pid"
  service_status=$?
  trap - EXIT INT TERM
  [ "$status" -eq 0 ] || { echo "$(basename "$2") failed ($status)" >&2; exit "$status"; }
  [ "$service_status" -eq 0 ] || { echo "$(basename "$1") failed ($service_status)" >&2; exit 1; }
}

echo "== entities created through the library's factories, with their encodings"
"$build/examples/print-entities" "$lib/libtov-wob-configurationcontrol.so.6.0" || exit 1

echo "== a configuration service and a client"
scenario "$build/examples/configuration-service" "$build/examples/configuration-client" "$port"

echo "== a telemetry service and a client"
scenario "$build/examples/telemetry-service" "$build/examples/telemetry-client" "$((port + 1))"

echo "== a publisher and subscribers of configuration values, in two processes"
pubsub_port=$((port + 2))
"$subscribers" "$pubsub_port" &
subscribers_pid=$!
"$publisher" "$pubsub_port" &
publisher_pid=$!
trap 'kill "$subscribers_pid" "$publisher_pid" 2>/dev/null' EXIT INT TERM
wait "$subscribers_pid"
status=$?
kill -TERM "$publisher_pid" 2>/dev/null
wait "$publisher_pid"
publisher_status=$?
trap - EXIT INT TERM
[ "$status" -eq 0 ] || { echo "subscribers failed ($status)" >&2; exit "$status"; }
[ "$publisher_status" -eq 0 ] || { echo "publisher failed ($publisher_status)" >&2; exit 1; }
echo "example finished"
