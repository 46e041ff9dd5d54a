#!/usr/bin/env bash
# Compiles every header of an installed prefix alone, as the first include of a
# translation unit, with the flags that pkg-config gives and common strict warnings, under
# both compilers. pkg-config gives the headers with -I, so an application's own warning
# flags apply to them.
# Usage: run-headers-test.sh <prefix> <libdir> <work dir>
set -euo pipefail
prefix=$1 libdir=$2 work=$3
fail() { echo "headers test: $*" >&2; exit 1; }
unset CPLUS_INCLUDE_PATH CPATH
export PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig
[ -d "$prefix/include/tov-wob" ] || fail "no installed headers in $prefix (the install test makes them)"
warnings=(-Wall -Wextra -Wshadow -Wpedantic -Werror)

rm -rf "$work"
mkdir -p "$work"
count=0
while IFS= read -r -d '' header; do
  header=${header#./}
  echo "#include <$header>" >"$work/${header//\//_}.cpp"
  count=$((count + 1))
done < <(cd "$prefix/include/tov-wob" && find . -name '*.h' ! -path './pkgconfig/*' -print0)
[ "$count" -gt 0 ] || fail "no headers below $prefix/include/tov-wob"
read -r -a cflags <<<"$(pkg-config --cflags $(cd "$PKG_CONFIG_PATH" && ls -- *.pc | sed 's/\.pc$//'))"
for compiler in g++ clang++; do
  echo "== $count headers alone, $compiler ${warnings[*]}"
  command -v "$compiler" >/dev/null || fail "no $compiler to compile the headers with"
  find "$work" -name '*.cpp' -print0 | xargs -0 -n 8 -P 4 "$compiler" -std=c++17 -fsyntax-only \
    "${warnings[@]}" "${cflags[@]}" || fail "headers that $compiler refuses (above)"
done
echo "headers test passed"
