#!/usr/bin/env bash
# Installs what is missing, builds the test flavour and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh test
# Without following the dynamic TLS of loaded modules: once a module with
# thread-local data is unloaded, the leak check at exit can read its stale
# range and stop the process ("Tracer caught signal 11").
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:intercept_tls_get_addr=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# Three tests per core: besides the processor, tests wait on the programs, services
# and pipes they start, and three to a core still end far inside their own bounds
# (a minute for one wait). At most one test per GiB of free memory: a
# sanitizer-built service with its test can take most of one.
jobs=$(( $(nproc) * 3 ))
memory=$(awk '/^MemAvailable:/ { print int($2 / 1048576) }' /proc/meminfo)
[ "${memory:-0}" -ge 2 ] && [ "$memory" -lt "$jobs" ] && jobs=$memory
# At most two tests per core that start the installed service: more at once make
# a loaded machine slower to start a service than those tests wait.
services=$(( $(nproc) * 2 ))
spec="$PWD/build/test/resources.json"
printf '{"version":{"major":1,"minor":0},"local":[{"services":[{"id":"0","slots":%d}]}]}\n' "$services" > "$spec"
ctest --test-dir build/test --output-on-failure --parallel "$jobs" --timeout 600 --resource-spec-file "$spec" "$@"
