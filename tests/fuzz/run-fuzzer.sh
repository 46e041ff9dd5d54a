#!/usr/bin/env bash
# Fuzzes one target for a bounded time from its seeds and past reproducers:
#   run-fuzzer.sh <target> <seconds> <work dir> <seed dir> <regressions dir> [<dictionary>]
# New inputs go to <work dir>/corpus, never to the checked-in seeds. A crash, leak,
# sanitizer report or time-out (5 s per input) fails the run, and the reproducer is
# printed (base64 and hex) so that the log alone is enough to replay it.
set -uo pipefail
target=$1 seconds=$2 work=$3 seeds=$4 regressions=$5 dict=${6:-}
rm -rf "$work"
mkdir -p "$work/corpus"
dirs=("$work/corpus" "$seeds")
[ -d "$regressions" ] && dirs+=("$regressions")
options=(-max_total_time="$seconds" -timeout=5 -rss_limit_mb=2048 -print_final_stats=1
         -artifact_prefix="$work/")
[ -n "$dict" ] && options+=(-dict="$dict")
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
"$target" "${options[@]}" "${dirs[@]}" >"$work/log" 2>&1
status=$?
grep -E '^(stat::number_of_executed_units|stat::average_exec_per_sec|stat::new_units_added)' "$work/log"
if [ "$status" -ne 0 ]; then
  tail -n 80 "$work/log"
  for artifact in "$work"/crash-* "$work"/leak-* "$work"/timeout-* "$work"/oom-*; do
    [ -f "$artifact" ] || continue
    echo "== reproducer $(basename "$artifact") ($(stat -c %s "$artifact") bytes), base64:"
    base64 -w 0 "$artifact"
    echo
    echo "== hex:"
    od -A x -t x1z -v "$artifact" | head -n 64
  done
  echo "fuzz target $(basename "$target") failed (exit $status); replay: $(basename "$target") <reproducer>"
  exit 1
fi
echo "fuzz target $(basename "$target"): no finding in ${seconds} s"
