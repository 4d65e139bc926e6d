#!/usr/bin/env bash
# Installs what building and testing voxelwater needs, from Debian's packages.
set -euo pipefail

packages=(
  build-essential cmake g++ clang-14 libclang-rt-14-dev binutils
  libgtest-dev libgmock-dev libbenchmark-dev
  libcli11-dev libtomlplusplus-dev libpng-dev libcairo2-dev zlib1g-dev nlohmann-json3-dev librapidcheck-dev
  libfontconfig-dev pkg-config fonts-dejavu-core
  util-linux python3
)

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${as_root[@]}" apt-get update -qq
"${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
