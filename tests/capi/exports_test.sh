#!/usr/bin/env bash
# libvoxelwater-world.so exports the C API and nothing else: no C++ symbol of the
# world or the engine, no test hook, no unique symbol that would keep it mapped.
# Usage: exports_test.sh LIBRARY HEADER
set -euo pipefail
library=$1 header=$2
fail() { echo "FAIL: $*" >&2; exit 1; }
exported=$(nm -D --defined-only "$library" | awk '{print $3}' | sort)
others=$(grep -v '^voxelwater_world_' <<<"$exported" || true)
[ -z "$others" ] || fail "exports beyond the C API: $others"
declared=$(sed -nE 's/^(const char\* |void |voxelwater_world_status )(voxelwater_world_[a-z_]+)\(.*/\2/p' "$header" | sort -u)
[ "$exported" = "$declared" ] || fail "exports and the header's calls differ: $(diff <(echo "$exported") <(echo "$declared") || true)"
if readelf -Ws "$library" | grep -q UNIQUE; then fail "unique symbols: $(readelf -Ws "$library" | grep UNIQUE)"; fi
echo "$(wc -l <<<"$exported") exports, each a call of the header"
