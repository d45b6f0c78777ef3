#!/usr/bin/env bash
# Builds every program and test with sanitizers into build-<kind>/ and runs the
# whole suite there:
#   asan  AddressSanitizer with UndefinedBehaviorSanitizer (leaks included)
#   tsan  ThreadSanitizer
set -euo pipefail
cd "$(dirname "$0")/.."
kind="${1:-asan}"
case "$kind" in
  asan) sanitize="address,undefined" ;;
  tsan) sanitize="thread" ;;
  *) echo "usage: $0 [asan|tsan]" >&2; exit 2 ;;
esac
bash scripts/deps.sh
werror=OFF
[ "${CI:-}" = "true" ] && werror=ON
cmake -S . -B "build-$kind" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVEL_WERROR="$werror" \
  -DQUORVEL_SANITIZE="$sanitize" >/dev/null
cmake --build "build-$kind"
suppressions="$PWD/scripts/sanitizers"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=1"
export LSAN_OPTIONS="suppressions=$suppressions/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:suppressions=$suppressions/ubsan.supp"
# Libraries under the window (Pango, Xlib, librsvg) lock and unlock GLib
# mutexes from different threads by design; races and lock order are still checked.
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:report_mutex_bugs=0:suppressions=$suppressions/tsan.supp"
ctest --test-dir "build-$kind" --output-on-failure --timeout 900 -j "$(nproc)"
