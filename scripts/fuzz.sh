#!/usr/bin/env bash
# fuzz.sh [TARGET|all] [SECONDS] [libFuzzer options...]: builds the libFuzzer targets of fuzz/ with clang
# (AddressSanitizer and UndefinedBehaviorSanitizer) under build/fuzz and runs one
# target, or each in turn, for SECONDS (default 60). FUZZ_JOBS=N runs N processes
# per target. New inputs gather in build/fuzz/corpus/TARGET; crashes land in
# build/fuzz/artifacts/. Add an input that broke a target to fuzz/corpus/TARGET/
# once it is fixed: the test run replays that folder.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
target=${1:-all}
seconds=${2:-60}
shift $(( $# < 2 ? $# : 2 ))
jobs=${FUZZ_JOBS:-1}
dir=build/fuzz

if [ ! -f "$dir/build.ninja" ]; then
  flags="-O1 -g -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
  flags="$flags -Wno-unknown-warning-option"
  flags="$flags -fsanitize-ignorelist=$PWD/fuzz/ubsan_ignore.txt"
  cmake -S . -B "$dir" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=None \
    -DTARVEX_TESTS=OFF -DTARVEX_BENCH=OFF -DTARVEX_FUZZ=ON \
    -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
    -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" \
    -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
fi

if [ "$target" = all ]; then
  targets=$(find fuzz -maxdepth 1 -name '*.cpp' ! -name replay_main.cpp -printf '%f\n' | sed 's/\.cpp$//' | sort)
else
  [ -f "fuzz/$target.cpp" ] || { echo "no fuzz target $target" >&2; exit 2; }
  targets=$target
fi
cmake --build "$dir" --parallel "$(nproc)" --target $(printf 'fuzz_%s ' $targets)

# The targets make their machines in the temporary folder: keep it in memory.
scratch=$(mktemp -d /dev/shm/tarvex-fuzz-XXXXXX 2>/dev/null || mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export TMPDIR=$scratch
# A small quarantine and no fill of new blocks: the targets allocate a lot, and
# fresh pages cost more than the checks.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:quarantine_size_mb=16:max_malloc_fill_size=0:malloc_context_size=10}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

mkdir -p "$dir/artifacts"
# Every target runs to its end even when one finds something; the summary names
# each finding and the exit status is not 0 when there was one.
findings=()
for t in $targets; do
  mkdir -p "$dir/corpus/$t"
  options=(-max_total_time="$seconds" -timeout=10 -print_final_stats=1 -artifact_prefix="$dir/artifacts/$t-")
  [ "$jobs" -gt 1 ] && options+=(-fork="$jobs")
  echo "== $t: $seconds s, $jobs process(es)"
  started="$scratch/started-$t"
  touch "$started"
  status=0
  "$dir/fuzz/fuzz_$t" "${options[@]}" "$@" "$dir/corpus/$t" "fuzz/corpus/$t" || status=$?
  if [ "$status" -ne 0 ]; then
    inputs=$(find "$dir/artifacts" -maxdepth 1 -name "$t-*" -newer "$started" -printf ' %p')
    findings+=("$t: exit $status,${inputs:- no input saved}")
  fi
done
if [ ${#findings[@]} -gt 0 ]; then
  echo "== ${#findings[@]} target(s) found something:"
  printf '   %s\n' "${findings[@]}"
  exit 1
fi
echo "== nothing found"
