#!/usr/bin/env bash
# Builds the request decoder's fuzz target with clang (libFuzzer, ASan, UBSan) and runs it
# for a bounded time: scripts/fuzz-decoder.sh [SECONDS] (default 60). The corpus it grows is
# kept in build/fuzz/decoder-corpus between runs. server/fuzz/corpus/decoder in the tree is
# only read: inputs that found faults (named after the fault) and a small set covering the
# target's edges (named by content hash), which the sanitizer build's test replays. Exits
# non-zero when the fuzzer finds a fault; the input that caused it is left in build/fuzz/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
build=build/fuzz
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQUORIN_FUZZ=ON -DQUORIN_BENCH=OFF >/dev/null
nice -n 10 cmake --build "$build" --target server_decoder_fuzz -j 4
mkdir -p "$build/decoder-corpus"
cd "$build"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  nice -n 10 ./server/fuzz/server_decoder_fuzz -max_total_time="$seconds" -max_len=4096 -timeout=10 \
  -print_final_stats=1 decoder-corpus ../../server/fuzz/corpus/decoder
