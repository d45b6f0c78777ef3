#!/usr/bin/env bash
# Builds the Debian package and installs it the way a user does, with
# `apt install ./quorvel_*.deb`, into a clean Debian 12 made from Debian's own
# packages (mmdebstrap); then runs the installed `quorvel-cli --help` and the
# desktop program's smoke test against the installed files.
# Needs root and access to a Debian mirror; takes a few minutes, most of it
# downloading. Usage: scripts/package-test.sh [mirror]   (default deb.debian.org, with security updates)
set -Eeuo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
if [ $# -gt 0 ]; then
  sources=("deb $1 bookworm main")
else
  sources=("deb http://deb.debian.org/debian bookworm main" "deb http://deb.debian.org/debian bookworm-updates main"
           "deb http://deb.debian.org/debian-security bookworm-security main")
fi

[ "$(id -u)" -eq 0 ] || { echo "package-test: needs root (chroot, mounts, network namespaces)" >&2; exit 1; }
command -v mmdebstrap >/dev/null || DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends mmdebstrap

cd "$here"
[ -f build/build.ninja ] || bash scripts/build.sh
rm -f build/quorvel_*.deb
cmake --build build --target package
package=$(ls build/quorvel_*.deb)
echo "package-test: $(basename "$package")"

root=$(mktemp -d /var/tmp/quorvel-root.XXXXXX)
mounts=()
cleanup() {
  for ((i = ${#mounts[@]} - 1; i >= 0; i--)); do umount -l "${mounts[i]}" 2>/dev/null || true; done
  rm -rf --one-file-system "$root"
}
trap cleanup EXIT INT TERM

# A clean Debian 12 with apt, plus what the smoke test itself needs (a
# virtual screen and a session bus); nothing of Quorvel's own dependencies.
mmdebstrap --variant=apt --include=ca-certificates,xvfb,xauth,dbus,dbus-x11 bookworm "$root" "${sources[@]}"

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
