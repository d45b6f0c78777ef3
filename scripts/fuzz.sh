#!/usr/bin/env bash
# Builds the libFuzzer targets with clang under AddressSanitizer and
# UndefinedBehaviorSanitizer into build-fuzz/ and runs each for a given time,
# starting from the seeds in fuzz/corpus/<target>/.
#   scripts/fuzz.sh [seconds per target, default 30] [target ...]
# Targets: frames receive identity heard bridge safename (all by default).
# A crash leaves its input in build-fuzz/findings/ and ends with status 1.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-30}"
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(frames receive identity heard bridge safename)
bash scripts/deps.sh
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVEL_FUZZ=ON \
  -DQUORVEL_TESTS=OFF -DQUORVEL_SANITIZE=address,undefined >/dev/null
cmake --build build-fuzz --target $(printf 'fuzz_%s ' "${targets[@]}")
export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
mkdir -p build-fuzz/findings
status=0
for target in "${targets[@]}"; do
  corpus="build-fuzz/corpus/$target"
  mkdir -p "$corpus"
  # The run's corpus grows from the committed seeds; the seeds stay as they are.
  if ! build-fuzz/fuzz/"fuzz_$target" "$corpus" "fuzz/corpus/$target" -max_total_time="$seconds" -timeout=20 \
      -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="build-fuzz/findings/$target-" \
      >"build-fuzz/$target.log" 2>&1; then
    status=1
    tail -40 "build-fuzz/$target.log"
  fi
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "build-fuzz/$target.log" | grep -o '[0-9]*$' || echo "?")
  echo "fuzz_$target: $runs runs in ${seconds} s$([ $status -eq 0 ] || echo ', FAILED')"
done
exit $status
