#!/usr/bin/env bash
# Builds the fuzz targets with clang and runs them side by side, one process each at a low
# priority, for a bounded time from their saved inputs:
#   scripts/fuzz.sh [--keep] [SECONDS] [TARGET...]
# SECONDS defaults to 60. The TARGETs (default: all of them) are
#   microscope  operation streams into a Microscope (fuzz/microscope_fuzz.cpp)
#   decoder     the remote control's request decoder (server/fuzz/server_decoder_fuzz.cpp)
#   commands    the command layer's dispatch (app/fuzz/app_commands_fuzz.cpp)
#   http        the HTTP host's request handling (app/fuzz/app_http_fuzz.cpp)
#   recording   a recording's save, load and replay (app/fuzz/app_recording_fuzz.cpp)
# The targets and every library they link are built with libFuzzer's coverage counters and the
# address and undefined-behaviour sanitizers (-DQUORIN_FUZZ=ON, in build/fuzz). Each target grows
# a corpus of its own in build/fuzz/<target>-corpus, kept between runs, and logs to
# build/fuzz/<target>.log. The saved inputs in the tree (fuzz/corpus/, server/fuzz/corpus/,
# app/fuzz/corpus/), which the sanitizer build replays, are only read unless --keep is given:
# then the inputs of the grown corpus that reach code none of the saved ones reach are added to
# them (named by content hash). Edges alone are weighed there, not how often each is run, which
# keeps the saved corpora small (-use_counters=0 in the merge). Exits non-zero when a target
# finds a fault; the input that caused it is left in build/fuzz/<target>-faults/.
set -euo pipefail
cd "$(dirname "$0")/.."
keep=0
if [[ "${1:-}" == "--keep" ]]; then
  keep=1
  shift
fi
seconds="${1:-60}"
shift || true
targets=("$@")
if [[ ${#targets[@]} -eq 0 ]]; then
  targets=(microscope decoder commands http recording)
fi

build=build/fuzz
declare -A executable=(
  [microscope]=fuzz/microscope_fuzz [decoder]=server/fuzz/server_decoder_fuzz
  [commands]=app/fuzz/app_commands_fuzz [http]=app/fuzz/app_http_fuzz [recording]=app/fuzz/app_recording_fuzz)
declare -A saved=(
  [microscope]=fuzz/corpus/microscope [decoder]=server/fuzz/corpus/decoder
  [commands]=app/fuzz/corpus/commands [http]=app/fuzz/corpus/http [recording]=app/fuzz/corpus/recording)
names=()
for target in "${targets[@]}"; do
  if [[ -z "${executable[$target]:-}" ]]; then
    echo "unknown fuzz target '$target' (microscope, decoder, commands, http or recording)" >&2
    exit 2
  fi
  names+=("$(basename "${executable[$target]}")")
done

CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQUORIN_FUZZ=ON -DQUORIN_BENCH=OFF >/dev/null
nice -n 10 cmake --build "$build" --target "${names[@]}" -j 4

export ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1
pids=()
trap 'for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done' EXIT
for target in "${targets[@]}"; do
  mkdir -p "$build/$target-corpus" "$build/$target-faults"
  nice -n 10 "$build/${executable[$target]}" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=4096 \
    -print_final_stats=1 -artifact_prefix="$build/$target-faults/" "$build/$target-corpus" "${saved[$target]}" \
    >"$build/$target.log" 2>&1 &
  pids+=($!)
done

failed=0
for i in "${!targets[@]}"; do
  target=${targets[$i]}
  if wait "${pids[$i]}"; then
    echo "$target: $(grep -E '^#[0-9]+[[:space:]]+DONE' "$build/$target.log" | tail -n 1)"
  else
    failed=1
    tail -n 40 "$build/$target.log" >&2
    echo "$target found a fault: $build/$target.log, $build/$target-faults/" >&2
  fi
done
pids=()
if [[ $failed -ne 0 ]]; then
  exit 1
fi

if [[ $keep -eq 1 ]]; then
  for target in "${targets[@]}"; do
    before=$(find "${saved[$target]}" -type f | wc -l)
    nice -n 10 "$build/${executable[$target]}" -merge=1 -use_counters=0 -timeout=20 -rss_limit_mb=4096 \
      -artifact_prefix="$build/$target-faults/" "${saved[$target]}" "$build/$target-corpus" \
      >"$build/$target-merge.log" 2>&1
    echo "$target: $(( $(find "${saved[$target]}" -type f | wc -l) - before )) inputs kept in ${saved[$target]}"
  done
fi
