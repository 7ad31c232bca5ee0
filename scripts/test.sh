#!/usr/bin/env bash
# Sets up, builds with warnings as errors and runs every test; then the same tests under
# AddressSanitizer and UndefinedBehaviorSanitizer, and the tests whose code crosses threads under
# ThreadSanitizer, unless ST_SKIP_SANITIZE=1.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
jobs=$(nproc)

build() {
  local dir=$1 type=$2; shift 2
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="$type" -DST_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs"
}

build build RelWithDebInfo
if [ "${ST_SKIP_SANITIZE:-0}" != 1 ]; then
  ASAN_OPTIONS=detect_leaks=1 LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp" \
    UBSAN_OPTIONS=print_stacktrace=1 build build-san Debug -DST_SANITIZE=ON
  # Only the programs that hold those tests are built; a reported race fails its test.
  cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DST_WERROR=ON -DST_TSAN=ON >/dev/null
  cmake --build build-tsan -j "$jobs" --target test_threads test_platform
  TSAN_OPTIONS=halt_on_error=1 ctest --test-dir build-tsan --output-on-failure --no-tests=error -j "$jobs" \
    -R '^(Blocking/)?WorkerThread|^EventLoopTest\.PostFromAnotherThread'
fi
