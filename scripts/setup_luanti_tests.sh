#!/usr/bin/env bash
# Installs what the Luanti integration's tests and benchmark need beyond
# scripts/setup.sh: Debian's headless game server (built with LuaJIT, whose FFI
# the mod loads the C API through) and the game it serves. Only the tests'
# set-up installs them; .ci/run calls this before the release suite.
set -euo pipefail

[ -x /usr/games/minetestserver ] && [ -d /usr/share/games/minetest/games/minetest_game ] && exit 0
as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${as_root[@]}" apt-get update -qq
"${as_root[@]}" apt-get install -y -qq --no-install-recommends minetest-server minetest-data
