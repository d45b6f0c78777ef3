#!/bin/sh
# Starts the real program under a private Xvfb inside a network namespace of
# its own (the Engine announces itself, which must never reach a real
# network), waits until the page has asked for the state and drawn it, and
# keeps the window's picture in <output folder>/window.png.
# Usage: smoke.sh <quorvel binary> <output folder>
set -eu
program=$1
output=$2
here=$(cd "$(dirname "$0")" && pwd)

if [ "$(id -u)" != 0 ] || ! command -v ip >/dev/null; then
  echo "skipped: network namespaces need root and iproute2" >&2
  exit 77
fi
namespace="quorvel-smoke-$$-$(od -An -N4 -tx4 /dev/urandom | tr -d ' ')"
if ! ip netns add "$namespace" 2>/dev/null; then
  echo "skipped: cannot create a network namespace here" >&2
  exit 77
fi
work=$(mktemp -d)
app=""
cleanup() {
  if [ -n "$app" ]; then kill -TERM "-$app" 2>/dev/null || true; sleep 0.5; kill -KILL "-$app" 2>/dev/null || true; fi
  ip netns delete "$namespace" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT INT TERM
ip netns exec "$namespace" ip link set lo up

mkdir -p "$work/probe" "$work/support" "$output"
rm -f "$output/window.png"
# The first start gets a file to send, as a file manager's "open with" does;
# a second start must hand over to the running one and end at once.
printf 'к отправке\n' >"$work/Отчёт за май.txt"
cat >"$work/session.sh" <<SESSION
"$program" "$work/Отчёт за май.txt" &
until [ -e "$work/probe/done" ]; do sleep 0.1; done
timeout 20 "$program"; echo \$? >"$work/second"
wait
SESSION
# A process group of its own, so the program and its helpers end together.
setsid ip netns exec "$namespace" env QUORVEL_SMOKE_DIR="$work/probe" ZINT_SUPPORT="$work/support" \
  "$here/with-xvfb.sh" dbus-run-session -- sh "$work/session.sh" >"$work/log" 2>&1 &
app=$!

tries=0
until [ -e "$work/probe/done" ]; do
  tries=$((tries + 1))
  if [ "$tries" -gt 900 ] || ! kill -0 "$app" 2>/dev/null; then
    echo "the page never received its state; program output:" >&2
    cat "$work/log" >&2
    exit 1
  fi
  sleep 0.1
done

tries=0
until [ -e "$work/second" ] || [ "$tries" -gt 250 ]; do tries=$((tries + 1)); sleep 0.1; done

python3 - "$work" <<'PY'
import json, pathlib, sys
work = pathlib.Path(sys.argv[1])
probe = work / "probe"

state = json.loads((probe / "state.json").read_text())
page = (probe / "page.txt").read_text()
name = state["me"]["name"]
assert state["me"]["platform"] == "mac", state["me"]
assert name, "the state has no device name"
assert name in page, f"the page does not show {name!r}: {page[:400]!r}"
assert "Отчёт за май.txt" in page, "the file the program was opened with is not in the selection"
assert (probe / "window.png").stat().st_size > 1000, "no picture of the window"
second = (work / "second").read_text().strip() if (work / "second").exists() else "still running"
assert second == "0", f"a second start did not hand over to the first: {second}"
print("page shows", repr(name))
PY
cp "$work/probe/window.png" "$output/window.png"
cp "$work/probe/page.txt" "$output/page.txt"
