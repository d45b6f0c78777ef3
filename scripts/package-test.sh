#!/usr/bin/env bash
# Builds the two Debian packages, checks them with lintian (no errors, no
# warnings), and installs them the way a user does, with `apt install ./...deb`,
# into a clean Debian 12 made from Debian's own packages (mmdebstrap): first
# quorvel alone, which must bring none of the server's libraries, running
# `quorvel-cli --help` and the desktop program's smoke test against the
# installed files; then quorvel-hub, running its systemd unit's command as an
# unprivileged user in the unit's state folder.
# Needs root and the machine's access to Debian's packages: the clean root
# is made from the machine's own apt sources for Debian 12 (sources.list and
# sources.list.d, one-line or deb822), with the machine's settings for reaching
# them (proxies, validity of snapshot mirrors). Takes a few minutes, most of
# it downloading.
# Usage: scripts/package-test.sh [mirror URL]   (a mirror given here replaces the machine's sources)
set -Eeuo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
release=bookworm
[ "$(id -u)" -eq 0 ] || { echo "package-test: needs root (chroot, mounts, network namespaces)" >&2; exit 1; }

root="" sources="" aptopts=""
mounts=()
cleanup() {
  for ((i = ${#mounts[@]} - 1; i >= 0; i--)); do umount -l "${mounts[i]}" 2>/dev/null || true; done
  [ -z "$root" ] || rm -rf --one-file-system "$root"
  rm -f "$sources" "$aptopts"
}
trap cleanup EXIT INT TERM
sources=$(mktemp /tmp/quorvel-sources.XXXXXX)
aptopts=$(mktemp /tmp/quorvel-aptopts.XXXXXX)
if [ $# -gt 0 ]; then
  printf 'deb %s %s main\n' "$1" "$release" >"$sources"
else
  eval "$(apt-config shell list Dir::Etc::sourcelist/f parts Dir::Etc::sourceparts/d)"
  /usr/bin/python3 "$here/scripts/apt-sources.py" "$release" "$list" "$parts" >"$sources"
fi
# How this machine reaches its mirrors goes into the clean root as well, so
# that apt inside it gets through the same way.
apt-config dump Acquire | grep -E '^Acquire::(Check-Valid-Until|Check-Date|Max-ValidTime|Min-ValidTime|Retries|ForceIPv4|ForceIPv6|https?::|ftp::|socks::)' >"$aptopts" || true

command -v mmdebstrap >/dev/null || DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends mmdebstrap

cd "$here"
[ -f build/build.ninja ] || bash scripts/build.sh
rm -f build/quorvel_*.deb build/quorvel-hub_*.deb
cmake --build build --target package
desktop=$(ls build/quorvel_*.deb)
hub=$(ls build/quorvel-hub_*.deb)
echo "package-test: $(basename "$desktop") $(basename "$hub")"

echo "package-test: lintian"
lintian --fail-on error,warning --display-level '>=warning' "$desktop" "$hub"
echo "package-test: lintian: no errors and no warnings in either package"

# What the server's programs need and the desktop's do not.
names() { dpkg-deb -f "$1" Depends | tr ',|' '\n\n' | sed -E 's/\(.*\)//; s/[[:space:]]//g' | sed '/^$/d' | sort -u; }
server_only=$(comm -13 <(names "$desktop") <(names "$hub"))
echo "package-test: what only the server needs: $(echo $server_only)"
case " $(echo $server_only) " in *" libpq5 "*) ;; *) echo "package-test: libpq5 is not the server's alone" >&2; exit 1 ;; esac

root=$(mktemp -d /var/tmp/quorvel-root.XXXXXX)

# A clean Debian 12 with apt, plus what the smoke test itself needs (a
# virtual screen and a session bus); nothing of Quorvel's own dependencies.
mmdebstrap --variant=apt --aptopt="$aptopts" --include=ca-certificates,xvfb,xauth,dbus,dbus-x11 \
  "$release" "$root" - <"$sources"

# mmdebstrap leaves no package lists behind: fetch them as a fresh system would.
cp /etc/resolv.conf "$root/etc/resolv.conf"
chroot "$root" apt-get update -q
cp "$desktop" "$hub" "$root/root/"
install_package() {
  chroot "$root" sh -c "cd /root && DEBIAN_FRONTEND=noninteractive apt-get install -y -q ./$(basename "$1")"
}

install_package "$desktop"
# PostgreSQL's client library came with the one package there was; the
# desktop package alone must not bring it. The rest of what only the server
# needs may be there for someone else (WebKitGTK keeps its caches in SQLite).
if chroot "$root" dpkg-query -W -f='${Status}\n' libpq5 2>/dev/null | grep -q 'install ok installed'; then
  echo "package-test: installing quorvel brought in libpq5, the server's PostgreSQL client" >&2
  exit 1
fi
for name in $server_only; do
  if chroot "$root" dpkg-query -W -f='${Status}\n' "$name" 2>/dev/null | grep -q 'install ok installed'; then
    needed_by=$(chroot "$root" apt-cache rdepends --installed --no-suggests --no-recommends --no-enhances "$name" | sed '1,2d' | tr -d ' |' | sort -u | tr '\n' ' ')
    echo "package-test: $name is installed, needed by: $needed_by"
  else
    echo "package-test: $name is not installed"
  fi
done

for place in proc sys dev tmp; do
  mount --rbind "/$place" "$root/$place"
  mounts+=("$root/$place")
done

echo "package-test: quorvel-cli --help"
chroot "$root" /usr/bin/quorvel-cli --help | head -n 3
chroot "$root" /usr/bin/quorvel-cli --help | grep -q "Использование: quorvel-cli"

# The smoke test runs the installed program: a wrapper enters the clean root,
# which sees this machine's /tmp, where the test keeps its files, screen and bus.
wrapper=$(mktemp /tmp/quorvel-installed.XXXXXX)
cat >"$wrapper" <<WRAPPER
#!/bin/sh
exec chroot "$root" /usr/bin/quorvel "\$@"
WRAPPER
chmod +x "$wrapper"
status=0
sh tests/app/smoke.sh "$wrapper" "$here/build/package-smoke" || status=$?
rm -f "$wrapper"
if [ "$status" -ne 0 ]; then
  echo "package-test: the smoke test of the installed program failed ($status)" >&2
  exit "$status"
fi
echo "package-test: quorvel ran; the window is in build/package-smoke/window.png"

install_package "$hub"
echo "package-test: quorvel-hub --help"
chroot "$root" /usr/bin/quorvel-hub --help | head -n 1
unit="$root/usr/lib/systemd/system/quorvel-hub.service"
# systemd-analyze looks for the program where ExecStart says; point it into the root.
checked=$(mktemp -d /tmp/quorvel-unit.XXXXXX)
sed "s#/usr/bin/quorvel-hub#$root/usr/bin/quorvel-hub#" "$unit" >"$checked/quorvel-hub.service"
systemd-analyze verify --man=no "$checked/quorvel-hub.service"
rm -rf "$checked"
echo "package-test: systemd-analyze verify accepts quorvel-hub.service"

# The unit's own command, as its user would run it: an unprivileged user that
# owns the state folder and nothing else; the operator's options from
# QUORVEL_HUB_OPTIONS (here a free port on the loopback address).
grep -qx 'DynamicUser=yes' "$unit"
grep -qx 'StateDirectory=quorvel-hub' "$unit"
command=$(sed -n 's/^ExecStart=//p' "$unit")
command=${command//'$QUORVEL_HUB_OPTIONS'/--listen 127.0.0.1:0}
mkdir -m 0700 "$root/var/lib/quorvel-hub"
chown 65534:65534 "$root/var/lib/quorvel-hub"
chroot --userspec=65534:65534 "$root" /usr/bin/quorvel-hub invite --data /var/lib/quorvel-hub | grep -q .
log=$(mktemp /tmp/quorvel-hub-log.XXXXXX)
# shellcheck disable=SC2086 # the unit's command line, split into words as systemd does
chroot --userspec=65534:65534 "$root" $command >"$log" 2>&1 &
server=$!
for _ in $(seq 300); do grep -q '^fingerprint: ' "$log" && break; kill -0 "$server" 2>/dev/null || break; sleep 0.1; done
if ! grep -q '^fingerprint: ' "$log"; then
  echo "package-test: the unit's command did not start the server:" >&2
  cat "$log" >&2
  exit 1
fi
url=$(sed -n 's/^url: //p' "$log")
echo "package-test: quorvel-hub.service's command serves $url as an unprivileged user"
port=${url##*:}; port=${port%%/*}
openssl s_client -connect "127.0.0.1:$port" </dev/null >/dev/null 2>&1
kill -TERM "$server"
wait "$server"
rm -f "$log"
echo "package-test: both packages installed and ran"
