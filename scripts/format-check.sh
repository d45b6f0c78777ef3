#!/usr/bin/env bash
# Lists the C++ files whose layout differs from .clang-format and fails if any
# does; `clang-format -i FILE` puts one right.
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files '*.cpp' '*.h')
clang-format --dry-run --Werror "${files[@]}"
