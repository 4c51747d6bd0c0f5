#!/usr/bin/env bash
# Builds the request decoder's fuzz target with clang (libFuzzer, ASan, UBSan) and runs it
# for a bounded time: scripts/fuzz-decoder.sh [SECONDS] (default 60). The corpus it grows is
# kept in build/fuzz/decoder-corpus between runs. Exits non-zero when the fuzzer finds a
# fault; the input that caused it is left in build/fuzz/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
build=build/fuzz
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQUORIN_FUZZ=ON -DQUORIN_BENCH=OFF >/dev/null
cmake --build "$build" --target server_decoder_fuzz -j "$(nproc)"
mkdir -p "$build/decoder-corpus"
cd "$build"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ./server/fuzz/server_decoder_fuzz -max_total_time="$seconds" -max_len=4096 -timeout=10 \
  -print_final_stats=1 decoder-corpus
