#!/usr/bin/env bash
# Installs what is missing, builds Quorin, and runs every test: once in a release build (with the
# window tests under xvfb and the page tests in chromium), once under the address and
# undefined-behaviour sanitizers (with a replay of each fuzz target's saved inputs), and the
# suites that run threads of their own once more under the thread sanitizer.
# QUORIN_JOBS sets the parallel jobs (default: all processors).
set -euo pipefail
cd "$(dirname "$0")"
bash scripts/setup.sh

jobs="${QUORIN_JOBS:-$(nproc)}"
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORIN_WERROR=ON -DQUORIN_PAGE_TESTS=ON \
  -DQUORIN_SUITES=optimised
cmake --build build/release -j "$jobs"
ctest --test-dir build/release --output-on-failure -j "$jobs"

cmake -S . -B build/sanitize -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORIN_WERROR=ON -DQUORIN_SANITIZE=ON
cmake --build build/sanitize -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build/sanitize --output-on-failure -j "$jobs"

# Builds only the suites that run threads of their own (CMakeLists.txt: QUORIN_THREADED_SUITES).
cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORIN_WERROR=ON -DQUORIN_TSAN=ON \
  -DQUORIN_BENCH=OFF
cmake --build build/tsan -j "$jobs"
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions="$PWD/tests/tsan/suppressions.txt" \
  ctest --test-dir build/tsan --output-on-failure -j "$jobs"
