#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test. Under CI=true the
# whole suite runs once more under AddressSanitizer and UndefinedBehaviorSanitizer,
# and every fuzz target for 30 seconds.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
bash scripts/format-check.sh
bash scripts/build.sh
ctest --test-dir build --output-on-failure --timeout 900 -j "$(nproc)"
if [ "${CI:-}" = "true" ]; then
  bash scripts/sanitize.sh asan
  bash scripts/fuzz.sh 30
fi
