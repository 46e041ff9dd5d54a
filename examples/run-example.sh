#!/bin/sh
# Runs the example: starts the configuration service in the background, runs the
# client scenario against it and stops the service. Usage: run-example.sh <build-dir> [port]
set -u
build=${1:?usage: run-example.sh <build-dir> [port]}
port=${2:-47311}
lib="$build/icdTypes/ConfigurationControl/wob"
service="$build/examples/configuration-service"
client="$build/examples/configuration-client"
for f in "$service" "$client" "$lib/libtov-wob-configurationcontrol.so.6.0"; do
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
echo "example finished"
