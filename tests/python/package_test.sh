#!/usr/bin/env bash
# Installs the Python package with pip from its folder into a fresh virtual
# environment (Debian's numpy from the system's packages, nothing downloaded) and
# runs its tests against the installed copy and the library of this build.
# Usage: package_test.sh PYTHON SOURCE_DIR LIBRARY
set -euo pipefail
python=$1 source=$2 library=$3
work=$(mktemp -d "${TMPDIR:-/tmp}/voxelwater-python-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
"$python" -m venv --system-site-packages "$work/venv"
# Built in a copy, so that the checkout gets no build folder of setuptools'.
cp -r "$source/python" "$work/package"
"$work/venv/bin/python" -m pip install --quiet --no-index --no-deps --no-build-isolation "$work/package" >"$work/pip.log" 2>&1 ||
  { cat "$work/pip.log"; echo "FAIL: pip install" >&2; exit 1; }
cd "$work"
installed=$("$work/venv/bin/python" -c 'import voxelwater; print(voxelwater.__file__)')
[[ "$installed" == "$work/venv/"* ]] || { echo "FAIL: imported $installed, not the installed package" >&2; exit 1; }
PYTHONDONTWRITEBYTECODE=1 VOXELWATER_WORLD_LIBRARY=$library "$work/venv/bin/python" -m unittest discover -s "$source/python/tests" -t "$source/python/tests"
