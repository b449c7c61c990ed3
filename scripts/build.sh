#!/usr/bin/env bash
# build.sh test|release [targets...]: configures and builds one flavour under build/<flavour>.
set -euo pipefail
cd "$(dirname "$0")/.."
flavour=${1:?test or release}
shift || true
case "$flavour" in
  test)
    # The product libraries compile in batches of eight files, like the tests: a
    # sanitizer-built file spends most of its time on the headers it shares.
    opts=(-DCMAKE_BUILD_TYPE=Debug -DTARVEX_SANITIZE=ON -DTARVEX_TESTS=ON -DTARVEX_BENCH=OFF -DTARVEX_UNITY_SOURCES=8)
    # clang compiles the sanitizer-built tree in half gcc's time and its programs
    # start in about half the time: gcc gives every check's record a guarded global
    # of its own, which each start registers and each leak check scans. CXX=g++ (in
    # a fresh build folder) takes gcc.
    if [ -z "${CXX:-}" ] && command -v clang++-16 >/dev/null; then
      opts+=(-DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16)
    fi ;;
  release) opts=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVEX_SANITIZE=OFF -DTARVEX_TESTS=OFF -DTARVEX_BENCH=ON) ;;
  *) echo "unknown flavour $flavour" >&2; exit 2 ;;
esac
dir=build/$flavour
if [ ! -f "$dir/build.ninja" ]; then
  cmake -S . -B "$dir" -G Ninja "${opts[@]}" >/dev/null
fi
cmake --build "$dir" --parallel "$(nproc)" ${1:+--target "$@"}
