#!/usr/bin/env bash
# Runs the examples against a build directory: run-example.sh <build-dir>
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
library="$build/icdTypes/ConfigurationControl/wob/libtov-wob-configurationcontrol.so.6.0"
echo "== entities created through the library's factories, with their encodings"
"$build/examples/print_entities" "$library"
