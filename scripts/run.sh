#!/usr/bin/env bash
# Installs what is missing, builds, installs the build into the emulated machine
# and runs the service in console mode. Extra arguments replace "console".
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh release
dest=$(scripts/install.sh build/release)
sc() { "$dest/sc.exe" "$@" >/dev/null 2>&1; }
# Both service entries, as the product's installation creates them: every start
# checks for its twin.
for name in TarvexService TarvexService2; do
  sc query "$name" || sc create "$name" binPath= "\"C:\\Program Files\\Tarvex SDK\\tarvex.exe\" start $name"
done
# A console run stays in the foreground: without this setting the first start would
# raise the entries' launch protection and hand over to the installed service.
config="$dest/Tarvex.json"
if [ ! -s "$config" ] || grep -qx '[[:space:]]*{[[:space:]]*}[[:space:]]*' "$config"; then
  echo '{"AntiMalwareProcessProtectionLight": "off"}' >"$config"
elif ! grep -q '"AntiMalwareProcessProtectionLight"' "$config"; then
  sed -i '0,/{/s//{"AntiMalwareProcessProtectionLight": "off",/' "$config"
fi
[ $# -eq 0 ] && set -- console
exec "$dest/tarvex.exe" "$@"
