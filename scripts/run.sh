#!/usr/bin/env bash
# Installs what is missing, builds, installs the build into the emulated machine
# and runs the service in console mode. Extra arguments replace "console".
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh release
dest=$(scripts/install.sh build/release)
[ $# -eq 0 ] && set -- console
exec "$dest/tarvex.exe" "$@"
