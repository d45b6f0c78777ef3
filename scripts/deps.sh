#!/usr/bin/env bash
# Installs, by Debian package name, everything Quorvel needs to build, run and test.
# Idempotent: packages already present are skipped.
set -euo pipefail

packages=(
  # build
  build-essential cmake ninja-build pkg-config git
  # core libraries
  libssl-dev nlohmann-json3-dev libicu-dev libglib2.0-dev libcurl4-openssl-dev
  libsecret-1-dev libbluetooth-dev zlib1g-dev
  # desktop program (gdk-pixbuf's SVG loader draws the icon's PNGs at build time)
  libgtk-4-dev libwebkitgtk-6.0-dev libepoxy-dev librsvg2-common
  # the hub server: HTTPS through libsoup (TLS by glib-networking), SQLite or PostgreSQL
  libsoup-3.0-dev glib-networking libsqlite3-dev libpq-dev
  # tests and benchmarks
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  iproute2 openssl python3 python3-dbusmock dbus dbus-x11 gnome-keyring libsecret-tools
  xvfb xauth openssh-client openssh-server tar coreutils procps unzip libarchive-dev socat
  chromium chromium-driver nodejs
  postgresql wrk
  # the packages and their checks: desktop entries, AppStream metainfo, .deb
  # dependencies, lintian, the hub's systemd unit, the clean Debian of the package test
  desktop-file-utils appstream dpkg-dev lintian systemd mmdebstrap
  # the GNOME Files entry: Debian's nautilus-python and its Nautilus module
  python3-nautilus
  # fuzzing (libFuzzer comes with clang's runtime)
  clang libclang-rt-14-dev
  # the C++ layout check (.clang-format; the version Debian 12 ships decides)
  clang-format
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

# Some images bring Node.js with its own npm; Debian's npm is only needed without one.
command -v npm >/dev/null 2>&1 || missing+=(npm)

if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -q
  "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# Page tests: playwright-core from the npm registry, driving Debian's chromium (no browser download).
web_tests="$(cd "$(dirname "${BASH_SOURCE[0]}")/../tests/web" && pwd)"
if ! cmp -s "$web_tests/package-lock.json" "$web_tests/node_modules/.installed-lock.json"; then
  (cd "$web_tests" && npm ci --no-audit --no-fund --loglevel=error)
  cp "$web_tests/package-lock.json" "$web_tests/node_modules/.installed-lock.json"
fi
