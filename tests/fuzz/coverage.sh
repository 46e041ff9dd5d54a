#!/usr/bin/env bash
# Line, region and branch coverage of the fuzz targets after fuzzing each for a while:
#   tests/fuzz/coverage.sh [seconds [target...]]      (default 300 s, every target)
# Builds build-fuzz (ASan+UBSan) and build-fuzz-cov (source-based coverage), fuzzes the
# targets at once from their seeds, replays each grown corpus through its coverage
# build and prints the report of the sources that the target is about.
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${1:-300}
shift $(($# > 0 ? 1 : 0))
jobs=${JOBS:-6}
declare -A sources=(
  [server_request]="platform/wob/src/WobServer.cpp icdTypes/ConfigurationControl/wob/AsyncConfigurationServiceControlImpl.cpp tov/wob/detail/rr/RequestDispatcher.h"
  [client_reply]="tov/wob/detail/rr/ClientAsyncEngine.h tov/wob/detail/rr/ClientStub.h icdTypes/ConfigurationControl/wob/ConfigurationServiceControlAsyncImpl.h"
  [entity_decode]="icdTypes/ConfigurationControl/wob/EntityBindings.cpp icdTypes/ConfigurationControl/wob/BindingSupport.h"
  [wob_uri]="platform/wob/src/UriHelper.cpp platform/wob/src/Frames.cpp"
  [telemetry_request]="platform/wob/src/WobServer.cpp icdTypes/QesTelemetryManagement/wob/AsyncTelemetryServiceManagementImpl.cpp icdTypes/QesTelemetryManagement/wob/AsyncTelemetryServiceManagementImplWrapper.h tov/wob/detail/rr/RequestDispatcher.h"
  [telemetry_reply]="tov/wob/detail/rr/ClientAsyncEngine.h tov/wob/detail/rr/ClientStub.h icdTypes/QesTelemetryManagement/wob/TelemetryServiceManagementAsyncImpl.h icdTypes/QesTelemetryManagement/wob/QesSerializableExceptionImpl.cpp"
  [subscriber_sample]="tov/wob/detail/ps/WobSubscriberBase.h tov/wob/detail/ps/WobSubscriber.h tov/wob/detail/ps/WobMrvSubscriber.h"
)
targets=("$@")
if ((${#targets[@]} == 0)); then
  targets=("${!sources[@]}")
fi
for target in "${targets[@]}"; do
  [ -n "${sources[$target]:-}" ] || { echo "unknown fuzz target $target" >&2; exit 2; }
done
common=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DTOV_BUILD_FUZZ=ON
        -DTOV_BUILD_TESTS=OFF -DTOV_BUILD_BENCH=OFF -DTOV_BUILD_EXAMPLES=OFF)
cmake -S . -B build-fuzz "${common[@]}" >/dev/null
cmake -S . -B build-fuzz-cov "${common[@]}" -DTOV_FUZZ_COVERAGE=ON >/dev/null
cmake --build build-fuzz --target fuzz -j "$jobs"
cmake --build build-fuzz-cov --target fuzz -j "$jobs"

work=build-fuzz-cov/runs
rm -rf "$work"
for target in "${targets[@]}"; do
  mkdir -p "$work/$target/corpus"
  dict=tests/fuzz/dict/$target.dict
  dict_option=()
  [ -f "$dict" ] && dict_option=(-dict="$dict")
  build-fuzz/tests/fuzz/${target}_fuzz -max_total_time="$seconds" -timeout=5 -print_final_stats=1 \
    -artifact_prefix="$work/$target/" "${dict_option[@]}" "$work/$target/corpus" "tests/fuzz/corpus/$target" \
    >"$work/$target/fuzz.log" 2>&1 &
done
wait
for target in "${targets[@]}"; do
  echo "== $target: $(grep -E 'stat::(number_of_executed_units|average_exec_per_sec)' "$work/$target/fuzz.log" | tr '\n' ' ')"
  LLVM_PROFILE_FILE="$work/$target/%p.profraw" build-fuzz-cov/tests/fuzz/${target}_fuzz -runs=0 \
    "$work/$target/corpus" "tests/fuzz/corpus/$target" >"$work/$target/replay.log" 2>&1
  llvm-profdata merge -sparse "$work/$target"/*.profraw -o "$work/$target/merged.profdata"
  binary=build-fuzz-cov/tests/fuzz/${target}_fuzz
  objects=()
  for lib in build-fuzz-cov/platform/wob/libtov-wob.so.6.0 \
             build-fuzz-cov/icdTypes/ConfigurationControl/wob/libtov-wob-configurationcontrol.so.6.0 \
             build-fuzz-cov/icdTypes/QesTelemetryManagement/wob/libtov-wob-qestelemetrymanagement.so.6.0; do
    objects+=(-object "$lib")
  done
  # The objects record their sources relative to the source folder under the build
  # folder of each (-ffile-prefix-map): ./build-fuzz-cov/<dir>/./tov/... Read from here
  # instead, with the dots taken out (what -path-equivalence does), they are the paths
  # named above.
  # shellcheck disable=SC2086
  llvm-cov report "$binary" "${objects[@]}" -instr-profile="$work/$target/merged.profdata" \
    -compilation-dir="$PWD" -path-equivalence="$PWD,$PWD" ${sources[$target]}
done
