#!/usr/bin/env bash
# Installs the build into a temporary prefix, builds the examples against it with
# find_package alone (and the C one with pkg-config), and checks that they, the Python binding and the installed
# simulator agree on the digest of one world; then moves the prefix and runs them
# again, and takes the job library away to see the error name where it looked.
# Usage: install_test.sh BUILD_DIR SOURCE_DIR C_COMPILER CXX_COMPILER
set -euo pipefail
build=$1 source=$2 cc=$3 cxx=$4
work=$(mktemp -d "${TMPDIR:-/tmp}/voxelwater-install-test.XXXXXX")
trap 'rm -rf "$work"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }
step() { echo "--- $*"; }
digest_of() { sed -n 's/^digest \([0-9a-f]*\)$/\1/p' <<<"$1"; }

step "install into $work/prefix"
cmake --install "$build" --prefix "$work/prefix" >"$work/install.log" || { cat "$work/install.log"; fail "install"; }
prefix=$work/prefix
runpath=$(readelf -d "$prefix/bin/voxelwater" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p')
[ "$runpath" = '$ORIGIN/../lib' ] || fail "the installed simulator's RUNPATH is '$runpath'"
soname=$(readelf -d "$prefix/lib/libvoxelwater-world.so" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[[ "$soname" =~ ^libvoxelwater-world\.so\.[0-9]+$ ]] || fail "the host-side library's SONAME is '$soname'"
if grep -rqs "$build" "$prefix/lib/cmake" "$prefix/lib/pkgconfig"; then fail "the package names the build folder"; fi
pkg_version=$(PKG_CONFIG_PATH="$prefix/lib/pkgconfig" pkg-config --modversion voxelwater)
[ -n "$pkg_version" ] || fail "pkg-config does not find voxelwater"

step "the simulator's digest of the examples' world"
summary=$("$prefix/bin/voxelwater" run "$source/examples/pour_on_a_slope.toml" --until-settled --json --quiet --threads 2)
expected=$(sed -n 's/.*"digest": "\([0-9a-f]*\)".*/\1/p' <<<"$summary")
[ -n "$expected" ] || fail "no digest in the simulator's summary: $summary"
echo "expected digest $expected"

step "build the examples against the prefix"
for example in c cpp; do
  compiler=-DCMAKE_C_COMPILER="$cc"
  [ "$example" = c ] || compiler=-DCMAKE_CXX_COMPILER="$cxx"
  cmake -S "$source/examples/$example" -B "$work/build-$example" -DCMAKE_PREFIX_PATH="$prefix" "$compiler" \
    -DCMAKE_BUILD_TYPE=Release >"$work/configure-$example.log" ||
    { cat "$work/configure-$example.log"; fail "configuring the $example example"; }
  cmake --build "$work/build-$example" >"$work/build-$example.log" ||
    { cat "$work/build-$example.log"; fail "building the $example example"; }
done

step "stream a ring of chunks around a moving point, water exact"
output=$(LD_LIBRARY_PATH="$prefix/lib" "$work/build-c/stream_chunks_c") || fail "stream_chunks_c: $output"
echo "$output"

# The C example once more, built with pkg-config's flags instead of the CMake package.
mkdir -p "$work/build-pkg-config"
# shellcheck disable=SC2046
"$cc" "$source/examples/c/pour_water.c" -o "$work/build-pkg-config/pour_water_c" \
  $(PKG_CONFIG_PATH="$prefix/lib/pkgconfig" pkg-config --cflags --libs voxelwater) ||
  fail "building the C example with pkg-config's flags"

# Runs the examples and the Python script against the host-side library in $1/lib.
run_all() {
  local lib=$1 output
  for program in "$work/build-c/pour_water_c" "$work/build-cpp/pour_water_cpp" "$work/build-pkg-config/pour_water_c"; do
    output=$(LD_LIBRARY_PATH="$lib" "$program") || fail "$program failed: $output"
    [ "$(digest_of "$output")" = "$expected" ] || fail "$program ends with another world: $output"
    echo "${program#"$work"/}: $(digest_of "$output")"
  done
  output=$(PYTHONPATH="$source/python" PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 \
    "$source/examples/python/pour_water.py" "$lib/libvoxelwater-world.so") ||
    fail "pour_water.py failed: $output"
  [ "$(digest_of "$output")" = "$expected" ] || fail "pour_water.py ends with another world: $output"
  echo "pour_water.py: $(digest_of "$output")"
}
run_all "$prefix/lib"

step "move the prefix and run again"
mv "$prefix" "$work/moved"
prefix=$work/moved
"$prefix/bin/voxelwater" run "$source/examples/pour_on_a_slope.toml" --steps 3 --quiet >/dev/null ||
  fail "the moved simulator does not run"
run_all "$prefix/lib"
libs=$(PKG_CONFIG_PATH="$prefix/lib/pkgconfig" pkg-config --libs voxelwater)
[[ "$libs" == *"-L$prefix/lib/pkgconfig/../../lib"* || "$libs" == *"-L$prefix/lib "* ]] ||
  fail "pkg-config of the moved prefix gives '$libs'"

step "without the job library, the error names where it looked"
mv "$prefix/lib/libvoxelwater.so" "$work/libvoxelwater.so"
if output=$(LD_LIBRARY_PATH="$prefix/lib" "$work/build-c/pour_water_c" 2>&1); then fail "ran without its job library"; fi
grep -qF "tried $prefix/lib/libvoxelwater.so" <<<"$output" || fail "the error does not name the path tried: $output"
output=$(VOXELWATER_JOB_LIBRARY="$work/libvoxelwater.so" LD_LIBRARY_PATH="$prefix/lib" "$work/build-c/pour_water_c") ||
  fail "VOXELWATER_JOB_LIBRARY is not followed: $output"
[ "$(digest_of "$output")" = "$expected" ] || fail "another world with VOXELWATER_JOB_LIBRARY: $output"
echo "all agree"
