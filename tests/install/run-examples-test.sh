#!/usr/bin/env bash
# Builds the examples as an application is built, as a project of their own against an
# installed prefix (the one that the install test left), and runs them as the README
# runs them: they must find every library in the prefix, the binding libraries too.
# Usage: run-examples-test.sh <prefix> <source dir> <work dir> <c++ compiler> <port>
set -euo pipefail
prefix=$1 source=$2 work=$3 cxx=$4 port=$5
fail() { echo "examples test: $*" >&2; exit 1; }
# Nothing from the caller's environment may lead to the build tree.
unset LD_LIBRARY_PATH CMAKE_PREFIX_PATH PKG_CONFIG_PATH
[ -d "$prefix" ] || fail "no installed prefix at $prefix (the install test makes it)"

rm -rf "$work"
echo "== the examples as a project of their own against $prefix"
cmake -S "$source/examples" -B "$work" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF >"$work.log" 2>&1 || { cat "$work.log"; fail "configure"; }
cmake --build "$work" -j 2 >>"$work.log" 2>&1 || { cat "$work.log"; fail "build"; }
echo "== their library search paths lie in the prefix"
real_prefix=$(realpath "$prefix")
for program in "$work"/*; do
  [ -f "$program" ] && [ -x "$program" ] || continue
  paths=$(readelf -d "$program" | sed -n 's/.*(\(RPATH\|RUNPATH\)).*\[\(.*\)\]/\2/p' | tr ':' '\n')
  while IFS= read -r path; do
    [ -z "$path" ] || [[ "$(realpath -m "$path")" == "$real_prefix"/* ]] || fail "$program searches $path"
  done <<<"$paths"
done
"$source/examples/run-example.sh" "$work" "$port"
