#!/usr/bin/env bash
# Installs the Debian packages the build needs; does nothing when all are present.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git ccache
  libssl-dev libcurl4-openssl-dev libc-ares-dev zlib1g-dev libzstd-dev
  libarchive-dev liblzma-dev libsqlite3-dev liblua5.4-dev libjsoncpp-dev
  rapidjson-dev libspdlog-dev libfmt-dev libboost-dev liburiparser-dev
  libpugixml-dev libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-dev clang-16 libclang-rt-16-dev mold
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
echo "Installing: ${missing[*]}"
$sudo apt-get update -q
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
