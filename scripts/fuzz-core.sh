#!/usr/bin/env bash
# Builds the core's fuzz target with clang (libFuzzer, ASan, UBSan) and runs it for a bounded
# time over its corpus: scripts/fuzz-core.sh [SECONDS] (default 60). The target drives a
# Microscope with decoded operation streams (fuzz/microscope_fuzz.cpp). The corpus it grows is
# kept in build/fuzz/microscope-corpus between runs. fuzz/corpus/microscope in the tree is only
# read: the inputs that found faults (named after the fault) and a small set covering the
# target's edges (named by content hash), which the sanitizer build's test replays. Exits
# non-zero when the fuzzer finds a fault; the input that caused it is left in build/fuzz/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
build=build/fuzz
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQUORIN_FUZZ=ON -DQUORIN_BENCH=OFF >/dev/null
nice -n 10 cmake --build "$build" --target microscope_fuzz -j 4
mkdir -p "$build/microscope-corpus"
cd "$build"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  nice -n 10 ./fuzz/microscope_fuzz -max_total_time="$seconds" -max_len=4096 -timeout=20 -rss_limit_mb=4096 \
  -print_final_stats=1 microscope-corpus ../../fuzz/corpus/microscope
