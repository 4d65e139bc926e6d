#!/usr/bin/env bash
# Installs what building and testing voxelwater needs: Debian's packages, and the
# viewer page's npm packages from its lock file.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  build-essential cmake g++ clang-14 libclang-rt-14-dev binutils
  libgtest-dev libgmock-dev libbenchmark-dev
  libcli11-dev libtomlplusplus-dev libpng-dev libcairo2-dev zlib1g-dev nlohmann-json3-dev librapidcheck-dev
  libfontconfig-dev libwebp-dev libgif-dev pkg-config fonts-dejavu-core
  util-linux python3 python3-numpy python3-venv python3-pip python3-setuptools
  libcpp-httplib-dev nodejs
)

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
# Debian's nodejs comes without npm; other builds of it bring their own.
command -v npm >/dev/null || missing+=(npm)
if [ ${#missing[@]} -gt 0 ]; then
  as_root=()
  [ "$(id -u)" -eq 0 ] || as_root=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${as_root[@]}" apt-get update -qq
  "${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The page's packages, exactly as locked; the build embeds them and needs no network.
page=simulator/viewer/page
if [ ! -f "$page/node_modules/.package-lock.json" ] || [ "$page/package-lock.json" -nt "$page/node_modules/.package-lock.json" ]; then
  npm ci --prefix "$page" --no-audit --no-fund --loglevel=error
fi
