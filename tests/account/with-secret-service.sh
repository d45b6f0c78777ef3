#!/usr/bin/env bash
# Runs a test program with a private home and one of:
#   keyring  gnome-keyring on a private session bus, login keyring unlocked;
#   silent   a private session bus where the Secret Service never answers;
#   none     a session bus address that leads nowhere.
# The user's own session bus and keyring are never reached.
#   with-secret-service.sh keyring|silent|none program [arguments...]
set -euo pipefail

if [ "${1:-}" = "--inside" ]; then
  # Inside dbus-run-session: start the service, wait for its bus name, run.
  service=$2
  shift 2
  if [ "$service" = keyring ]; then
    printf 'test-keyring-password' |
      gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 &
  else
    /usr/bin/python3 "$(dirname "$0")/silent-secret-service.py" &
  fi
  keyring=$!
  trap 'kill "$keyring" 2>/dev/null; wait "$keyring" 2>/dev/null || true' EXIT
  for _ in $(seq 100); do
    if gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
         --method org.freedesktop.DBus.NameHasOwner org.freedesktop.secrets 2>/dev/null | grep -q true; then
      "$@"
      exit $?
    fi
    sleep 0.1
  done
  echo "the $service Secret Service did not take org.freedesktop.secrets" >&2
  exit 1
fi

mode=$1
shift
root=$(mktemp -d "${TMPDIR:-/tmp}/quorvel-secrets.XXXXXX")
trap 'rm -rf "$root"' EXIT
export HOME="$root/home"
export XDG_DATA_HOME="$HOME/.local/share" XDG_CONFIG_HOME="$HOME/.config" XDG_CACHE_HOME="$HOME/.cache"
export XDG_RUNTIME_DIR="$root/run"
mkdir -p "$HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
export QUORVEL_SECRET_SERVICE="$mode"
unset ZINT_SUPPORT ZINT_HUB_URL

case "$mode" in
  none)
    export DBUS_SESSION_BUS_ADDRESS="unix:path=$root/no-bus"
    "$@"
    ;;
  keyring|silent)
    command -v gnome-keyring-daemon >/dev/null && command -v dbus-run-session >/dev/null || {
      echo "gnome-keyring-daemon and dbus-run-session are needed (scripts/deps.sh installs them)" >&2
      exit 1
    }
    dbus-run-session -- "$0" --inside "$mode" "$@"
    ;;
  *)
    echo "usage: $0 keyring|silent|none program [arguments...]" >&2
    exit 2
    ;;
esac
