#!/usr/bin/env bash
# Puts the build into a fresh prefix and uses it as another project would: checks the
# installed files, then builds and runs the consumer project with find_package and with
# pkg-config against the prefix.
#   install: the prefix is what `cmake --install` writes;
#   deb:     the prefix is the payload of the packages that `cpack -G DEB` builds, which
#            lintian checks first.
# Usage: run-install-test.sh install|deb <build dir> <source dir> <work dir> <libdir> <c++ compiler>
set -euo pipefail
mode=$1 build=$2 source=$3 work=$4 libdir=$5 cxx=$6
consumer=$(cd "$(dirname "$0")/consumer" && pwd)
fail() { echo "install test: $*" >&2; exit 1; }
# Nothing from the caller's environment may lead to the build tree.
unset LD_LIBRARY_PATH CMAKE_PREFIX_PATH PKG_CONFIG_PATH
# As a user whose umask is 002 installs and packages: no installed folder or file may
# take the group's write bit from it.
umask 002

rm -rf "$work"
mkdir -p "$work/staged"
# Written in one place and used from another: a path recorded at install time breaks.
case "$mode" in
install)
  cmake --install "$build" --prefix "$work/staged" >"$work/install.log"
  prefix=$work/prefix
  ;;
deb)
  # The control files that CPack copies into the packages are given to it at mode 0664, as
  # a source tarball unpacked under umask 002 has them: the packages must not depend on it.
  extra=()
  while read -r variable files; do
    copies=()
    IFS=';' read -r -a listed <<<"$files"
    for file in "${listed[@]}"; do
      mkdir -p "$work/control-extra/$variable"
      install -m 0664 "$file" "$work/control-extra/$variable/"
      copies+=("$work/control-extra/$variable/$(basename "$file")")
    done
    extra+=(-D "$variable=$(IFS=';'; echo "${copies[*]}")")
  done < <(sed -n 's/^set(\(CPACK_DEBIAN_[A-Z_]*CONTROL_EXTRA\) "\(.*\)")$/\1 \2/p' "$build/CPackConfig.cmake")
  [ ${#extra[@]} -gt 0 ] || fail "no control files in $build/CPackConfig.cmake"
  (cd "$build" && cpack -G DEB -B "$work/cpack" "${extra[@]}") >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; fail "cpack"; }
  packages=("$work"/cpack/*.deb)
  [ ${#packages[@]} -eq 3 ] || fail "expected 3 packages, got: ${packages[*]}"
  multiarch=lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)
  [ "$libdir" = "$multiarch" ] || fail "the packages' libraries go to /usr/$libdir, not to /usr/$multiarch"
  echo "== lintian"
  # An error or a warning fails the test, but for one warning that stays: the packages
  # hold several libraries each (see the README's Installing).
  status=0
  lintian --fail-on error,warning --suppress-tags package-name-doesnt-match-sonames "${packages[@]}" \
    >"$work/lintian.log" 2>&1 || status=$?
  grep -v "^running with root privileges" "$work/lintian.log" || true
  [ "$status" -eq 0 ] || fail "lintian reports errors or warnings (status $status)"
  version=$(dpkg-deb -f "${packages[0]}" Version)
  for deb in "${packages[@]}"; do
    name=$(dpkg-deb -f "$deb" Package)
    depends=$(dpkg-deb -f "$deb" Depends)
    echo "$name Depends: $depends"
    case "$name" in
    tov-wob | tov-wob-platform)
      # Found by dpkg-shlibdeps: the Debian packages of the libraries linked against.
      for needed in libc6 libstdc++6 libprotobuf32 libzmq5 liblog4cplus; do
        [[ "$depends" == *"$needed"* ]] || fail "$name does not depend on $needed"
      done
      others=$(dpkg-deb -c "$deb" | awk '{print $6}' | grep -v '/$' | grep -v "^\./usr/$libdir/lib[^/]*\.so\.6\.0$" |
        grep -v "^\./usr/share/doc/$name/\(changelog\.Debian\.gz\|copyright\)$" |
        grep -v "^\./usr/share/lintian/overrides/$name$" || true)
      [ -z "$others" ] || fail "$name holds more than its libraries, their changelog, copyright and lintian overrides: $others"
      # ldconfig runs from the trigger alone; control files are 0644 whatever the source's mode.
      control=$(dpkg-deb --ctrl-tarfile "$deb" | tar -tvf - | awk '{print $1, $6}' | sort -k2 | tr '\n' ' ')
      [ "$control" = "-rw-r--r-- ./control -rw-r--r-- ./md5sums -rw-r--r-- ./shlibs -rw-r--r-- ./triggers " ] ||
        fail "$name: control files and modes: $control"
      [ "$(dpkg-deb --ctrl-tarfile "$deb" | tar -xOf - ./triggers)" = "activate-noawait ldconfig" ] ||
        fail "$name does not activate the ldconfig trigger"
      ;;
    tov-wob-dev) ;;
    *) fail "unexpected package $name" ;;
    esac
    [ "$name" != tov-wob ] || [[ "$depends" == *"tov-wob-platform (= $version)"* ]] ||
      fail "tov-wob does not depend on tov-wob-platform $version"
    [ "$name" != tov-wob-dev ] || [[ "$depends" == *"tov-wob (= $version)"* ]] ||
      fail "tov-wob-dev does not depend on tov-wob $version"
    dpkg-deb -x "$deb" "$work/staged"
  done
  prefix=$work/prefix/usr
  ;;
*) fail "mode must be install or deb" ;;
esac
mv "$work/staged" "$work/prefix"

echo "== no installed folder or file is writable by others than its owner"
writable=$(find "$work/prefix" -mindepth 1 ! -type l -perm /022 -printf '%M %P\n' | sed -n 1,5p)
[ -z "$writable" ] || fail "installed with the group's or others' write bit: $writable"

echo "== no installed file holds a path of the build machine"
if grep -rlF --binary-files=text -e "$build" -e "$source" "$work/prefix"; then
  fail "the files above hold the path of $source or $build"
fi
echo "== libraries find each other through \$ORIGIN only"
while IFS= read -r -d '' file; do
  [ "$(head -c 4 "$file" | tail -c 3)" = ELF ] || continue
  paths=$(readelf -d "$file" | sed -n 's/.*(\(RPATH\|RUNPATH\)).*\[\(.*\)\]/\2/p')
  [ -z "$paths" ] || [ "$paths" = '$ORIGIN' ] || fail "$file: search path $paths"
done < <(find "$work/prefix" -type f -print0)
echo "== headers only below include/tov-wob"
others=$(find "$prefix/include" -mindepth 1 -maxdepth 1 ! -name tov-wob)
[ -z "$others" ] || fail "installed outside include/tov-wob: $others"
# Where every user's include path leads, a stand-in for an outside API would shadow the real one.
[ ! -e "$prefix/include/tov-wob/opentelemetry" ] || fail "tracing stand-in headers in include/tov-wob/opentelemetry"

echo "== every pkg-config file resolves"
export PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig
for pc in "$PKG_CONFIG_PATH"/*.pc; do
  module=$(basename "$pc" .pc)
  pkg-config --validate "$module" || fail "$module.pc does not validate"
  pkg-config --cflags --libs "$module" >/dev/null || fail "$module.pc does not resolve"
done

for how in package pkg-config; do
  echo "== consumer project with $how"
  dir=$work/consumer-$how
  options=(-DTOV_FIND="$how" -DTOV_EXPECTED_PREFIX="$prefix" -DCMAKE_CXX_COMPILER="$cxx"
           -DCMAKE_BUILD_TYPE=Release -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF)
  [ "$how" = package ] && options+=(-DCMAKE_PREFIX_PATH="$prefix")
  cmake -S "$consumer" -B "$dir" "${options[@]}" >"$dir.log" 2>&1 || { cat "$dir.log"; fail "configure with $how"; }
  cmake --build "$dir" -j 2 >>"$dir.log" 2>&1 || { cat "$dir.log"; fail "build with $how"; }
  "$dir/consumer" "$prefix/$libdir" || fail "consumer built with $how"
done
echo "$mode test passed"
