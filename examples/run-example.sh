#!/bin/sh
# Runs the example: starts the configuration service in the background, runs the
# client scenario against it and stops the service; then a publish/subscribe scenario on
# port + 1: subscribers started first, a publisher after them, in two processes.
# Usage: run-example.sh <build-dir> [port]
set -u
build=${1:?usage: run-example.sh <build-dir> [port]}
port=${2:-47311}
lib="$build/icdTypes/ConfigurationControl/wob"
service="$build/examples/configuration-service"
client="$build/examples/configuration-client"
publisher="$build/examples/value-publisher"
subscribers="$build/examples/value-subscribers"
for f in "$service" "$client" "$publisher" "$subscribers" "$lib/libtov-wob-configurationcontrol.so.6.0"; do
  [ -e "$f" ] || { echo "missing $f (build the examples first)" >&2; exit 2; }
done
export LD_LIBRARY_PATH="$lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"

echo "== entities created through the library's factories, with their encodings"
"$build/examples/print-entities" "$lib/libtov-wob-configurationcontrol.so.6.0" || exit 1

echo "== a configuration service and a client"
"$service" "$port" &
pid=$!
trap 'kill "$pid" 2>/dev/null' EXIT INT TERM
"$client" "$port"
status=$?
kill -TERM "$pid" 2>/dev/null
wait "$pid"
service_status=$?
trap - EXIT INT TERM
[ "$status" -eq 0 ] || { echo "client failed ($status)" >&2; exit "$status"; }
[ "$service_status" -eq 0 ] || { echo "service failed ($service_status)" >&2; exit 1; }

echo "== a publisher and subscribers of configuration values, in two processes"
pubsub_port=$((port + 1))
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
