#!/usr/bin/env bash
# install.sh BUILD_DIR [SYSTEM_ROOT]: lays the build out in the emulated machine as an
# installation would ("C:\Program Files\Tarvex SDK") and prints the host folder.
set -euo pipefail
build=${1:?build folder}
root=${2:-${TARVEX_SYSTEM_ROOT:-}}
if [ -z "$root" ]; then
  if [ "$(id -u)" -eq 0 ]; then root=/var/lib/tarvex/machine; else root=$HOME/.local/share/tarvex/machine; fi
fi
dest="$root/drive_c/Program Files/Tarvex SDK"
mkdir -p "$dest"
for f in "$build"/bin/*; do
  [ -f "$f" ] && cp -f "$f" "$dest/"
done
# The engine's libraries and their data files live in their own folder; the
# AMSI plug-in and the provider's architecture folders in theirs.
if [ -d "$build/bin/coresdk" ]; then
  mkdir -p "$dest/coresdk"
  for f in "$build"/bin/coresdk/*; do
    [ -f "$f" ] && cp -f "$f" "$dest/coresdk/"
  done
fi
if [ -d "$build/bin/amsi" ]; then
  mkdir -p "$dest/amsi"
  cp -rf "$build/bin/amsi/." "$dest/amsi/"
fi
echo "$dest"
