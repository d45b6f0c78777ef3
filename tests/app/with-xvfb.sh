#!/bin/sh
# Runs a command against a private Xvfb display of its own (the server picks a
# free display number), so parallel tests never share a screen.
set -eu
workdir=$(mktemp -d)
trap 'kill "$xvfb" 2>/dev/null || true; wait "$xvfb" 2>/dev/null || true; rm -rf "$workdir" 2>/dev/null || true' EXIT INT TERM
Xvfb -displayfd 3 -screen 0 1280x900x24 -nolisten tcp 3>"$workdir/display" 2>"$workdir/xvfb.log" &
xvfb=$!
tries=0
while [ ! -s "$workdir/display" ]; do
  tries=$((tries + 1))
  if [ "$tries" -gt 100 ] || ! kill -0 "$xvfb" 2>/dev/null; then
    echo "Xvfb did not start:" >&2
    cat "$workdir/xvfb.log" >&2
    exit 1
  fi
  sleep 0.1
done
DISPLAY=":$(head -n1 "$workdir/display")"
export DISPLAY
# A home of its own: nothing the test does lands in the real user's folders.
mkdir -p "$workdir/home" "$workdir/config" "$workdir/data" "$workdir/cache"
export HOME="$workdir/home" XDG_CONFIG_HOME="$workdir/config" XDG_DATA_HOME="$workdir/data" XDG_CACHE_HOME="$workdir/cache"
# No accessibility bus and no desktop settings daemon: tests see plain GTK.
export NO_AT_BRIDGE=1 GTK_A11Y=none GSETTINGS_BACKEND=memory
# WebKit's bubblewrap launcher now and then loses its web process at start-up
# when many tests start browsers at once ("Unexpected short read from PID
# socket"); the tests run the web process unsandboxed. The program itself
# keeps the sandbox.
export WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1
"$@"
