#!/usr/bin/env bash
# Builds the libFuzzer targets with clang-16 (AddressSanitizer + UndefinedBehaviorSanitizer) and
# runs each for SECONDS seconds (default 60):
#   scripts/fuzz.sh [SECONDS] [TARGET...]
# targets: utf8 canonical_surface json_string lockfile policy report_suggest collector_report
# dns_message
# (default: all)
# The corpus grows in build-fuzz/corpus/TARGET, seeded from fuzz/corpus/TARGET; a crashing input
# is saved in build-fuzz/findings/TARGET/ and the script exits 1. Replay one with
#   build-fuzz/fuzz/vq_fuzz_TARGET build-fuzz/findings/TARGET/crash-...
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
[ $# -gt 0 ] && shift
targets=("$@")
[ ${#targets[@]} -gt 0 ] ||
  targets=(utf8 canonical_surface json_string lockfile policy report_suggest collector_report
    dns_message)
build=build-fuzz

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
  -DVQ_FUZZERS=ON -DVQ_BENCHMARKS=OFF
cmake --build "$build" --target "${targets[@]/#/vq_fuzz_}"

status=0
for target in "${targets[@]}"; do
  corpus=$build/corpus/$target
  findings=$build/findings/$target
  mkdir -p "$corpus" "$findings"
  extra=()
  [ -d "fuzz/corpus/$target" ] && extra+=("fuzz/corpus/$target")
  options=(-max_total_time="$seconds" -artifact_prefix="$findings/" -print_final_stats=1)
  [ -f "fuzz/$target.dict" ] && options+=(-dict="fuzz/$target.dict")
  echo "fuzz.sh: $target for $seconds s"
  if ! "$build/fuzz/vq_fuzz_$target" "${options[@]}" "$corpus" "${extra[@]}"; then
    echo "fuzz.sh: $target found a failing input in $findings"
    status=1
  fi
done
exit $status
