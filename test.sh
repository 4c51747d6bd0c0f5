#!/usr/bin/env bash
# Installs what is missing, builds Quorin, and runs every test: in a release build the window
# tests under xvfb, the page tests in chromium, the Python client suites and the suites about the
# optimised build itself (the frames' bytes, the vector lanes bit for bit, the GPU program in the
# browser); under the address and undefined-behaviour sanitizers every GoogleTest suite (with a
# replay of each fuzz target's saved inputs); and the suites that run threads of their own once
# more under the thread sanitizer.
# QUORIN_JOBS sets the parallel jobs (default: all processors).
#
# The two sanitizer trees build at the lowest priority while the release tree builds and its
# tests run: the page tests leave much of the processors idle, and the sanitizer builds take
# only what is left. Each sanitizer tree's tests start once its build is done.
set -euo pipefail
cd "$(dirname "$0")"
bash scripts/setup.sh

jobs="${QUORIN_JOBS:-$(nproc)}"
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORIN_WERROR=ON -DQUORIN_PAGE_TESTS=ON \
  -DQUORIN_SUITES=optimised
cmake -S . -B build/sanitize -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORIN_WERROR=ON -DQUORIN_SANITIZE=ON
# Builds only the suites that run threads of their own (CMakeLists.txt: QUORIN_THREADED_SUITES).
cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORIN_WERROR=ON -DQUORIN_TSAN=ON \
  -DQUORIN_BENCH=OFF

# The page's npm packages are installed once, beside its sources, before the trees build side by
# side: each tree checks them, and two installs in one folder at once would undo each other.
cmake --build build/release --target quorin_ui_npm

# The sanitizer trees build in the background at the lowest priority, each into build/<tree>.log
# and in a process group of its own (job control), which is stopped if this script ends first.
# They stay in this session: the kernel weighs each session's processes as one group, so a
# build in a session of its own would take an equal share whatever its priority.
set -m
background=()
for tree in sanitize tsan; do
  nice -n 19 cmake --build "build/$tree" -j "$jobs" >"build/$tree.log" 2>&1 &
  background+=($!)
done
stop_background() {
  for pid in "${background[@]}"; do kill -- "-$pid" 2>/dev/null || true; done
}
trap stop_background EXIT

# built <pid> <tree>: waits for the background build of <tree>; fails with its log's end if it
# failed.
built() {
  if ! wait "$1"; then
    tail -n 60 "build/$2.log" >&2
    echo "the build of $2 failed (build/$2.log)" >&2
    exit 1
  fi
}

cmake --build build/release -j "$jobs"
ctest --test-dir build/release --output-on-failure -j "$jobs"

built "${background[0]}" sanitize
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build/sanitize --output-on-failure -j "$jobs"

built "${background[1]}" tsan
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions="$PWD/tests/tsan/suppressions.txt" \
  ctest --test-dir build/tsan --output-on-failure -j "$jobs"
