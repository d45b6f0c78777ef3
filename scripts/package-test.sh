#!/usr/bin/env bash
# Builds the Debian package and installs it the way a user does, with
# `apt install ./quorvel_*.deb`, into a clean Debian 12 made from Debian's own
# packages (mmdebstrap); then runs the installed `quorvel-cli --help` and the
# desktop program's smoke test against the installed files.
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
rm -f build/quorvel_*.deb
cmake --build build --target package
package=$(ls build/quorvel_*.deb)
echo "package-test: $(basename "$package")"

root=$(mktemp -d /var/tmp/quorvel-root.XXXXXX)

# A clean Debian 12 with apt, plus what the smoke test itself needs (a
# virtual screen and a session bus); nothing of Quorvel's own dependencies.
mmdebstrap --variant=apt --aptopt="$aptopts" --include=ca-certificates,xvfb,xauth,dbus,dbus-x11 \
  "$release" "$root" - <"$sources"

# mmdebstrap leaves no package lists behind: fetch them as a fresh system would.
cp /etc/resolv.conf "$root/etc/resolv.conf"
chroot "$root" apt-get update -q
cp "$package" "$root/tmp/"
chroot "$root" sh -c "cd /tmp && DEBIAN_FRONTEND=noninteractive apt-get install -y -q ./$(basename "$package")"

for place in proc sys dev tmp; do
  mount --rbind "/$place" "$root/$place"
  mounts+=("$root/$place")
done

echo "package-test: quorvel-cli --help"
chroot "$root" /usr/bin/quorvel-cli --help | head -n 3
chroot "$root" /usr/bin/quorvel-cli --help | grep -q "Использование: quorvel-cli"
chroot "$root" /usr/bin/quorvel-hub --help >/dev/null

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
echo "package-test: installed and ran; the window is in build/package-smoke/window.png"
