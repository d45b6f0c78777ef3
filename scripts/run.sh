#!/usr/bin/env bash
# Installs what is missing, builds, and starts Quorvel.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
bash scripts/build.sh
if [ -x build/app/quorvel ]; then
  if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    echo "Нет графического дисплея: окно Quorvel открыть негде. Без окна работает build/cli/quorvel-cli (см. --help)." >&2
    exit 1
  fi
  exec build/app/quorvel "$@"
elif [ -x build/cli/quorvel-cli ]; then
  echo "Окна Quorvel ещё нет; запускается программа без окна, quorvel-cli." >&2
  exec build/cli/quorvel-cli "${@:---help}"
else
  echo "Программ Quorvel ещё нет: собраны библиотека ядра, тесты и замеры (build/)." >&2
  echo "Проверить сборку: bash scripts/test.sh" >&2
fi
