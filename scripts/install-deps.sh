#!/usr/bin/env bash
# Installs every Debian and npm package the project needs. Idempotent: quiet when all is there.
set -euo pipefail

DEBIAN_PACKAGES=(
  # build
  build-essential cmake ninja-build pkg-config git ca-certificates ccache
  # libraries
  libboost1.81-dev libboost-url1.81-dev nlohmann-json3-dev libfmt-dev
  libssl-dev libsodium-dev libargon2-dev libcurl4-openssl-dev
  libsqlcipher-dev sqlcipher libssh-dev libarchive-dev libre2-dev libcli11-dev liblwip-dev
  libpng-dev libsecret-1-dev libfontconfig-dev
  # desktop
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libkeybinder-3.0-dev libnotify-dev
  libx11-dev zlib1g-dev xdg-utils
  # the VPN's tun mode: the tunnel helper's start as root (its polkit action: scripts/install-tun-helper.sh)
  pkexec polkitd
  # tests and benchmarks
  unzip libarchive-tools
  libgtest-dev libgmock-dev libbenchmark-dev clang-16 libclang-rt-16-dev clang-format
  openssh-server openssh-client netcat-openbsd python3-paramiko putty-tools curl minisign tmux dnsmasq-base iperf3 nftables
  xvfb xauth webkit2gtk-driver dbus gnome-keyring libsecret-tools libglib2.0-bin xclip sqlite3 xdotool x11-utils
  fonts-dejavu-core
)

root="$(cd "$(dirname "$0")/.." && pwd)"

# Asking dpkg about every package takes over a second; skip it while neither this script nor the installed
# package set has changed since the last full check.
stamp="${ORV_DEPS_STAMP:-$root/build/.install-deps.stamp}"
deps_key() { echo "$(sha256sum "$0" | cut -d' ' -f1) $(stat -c '%Y %s' /var/lib/dpkg/status 2>/dev/null || true) $(command -v node npm | tr '\n' ' ')"; }
key="$(deps_key)"
checked=0
[ -f "$stamp" ] && [ "$(cat "$stamp")" = "$key" ] && checked=1

missing=()
[ "$checked" = 1 ] || for p in "${DEBIAN_PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$p")
  fi
done

# Node.js may come from another source that bundles npm; only ask Debian when the commands are missing.
if [ "$checked" = 0 ] && { ! command -v node >/dev/null || ! command -v npm >/dev/null; }; then
  missing+=(nodejs npm)
fi

if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
if [ "$checked" = 0 ]; then
  # Keyed after the install, which changes the package set.
  key="$(deps_key)"
  mkdir -p "$(dirname "$stamp")" && printf '%s' "$key" >"$stamp"
fi

# npm packages come from committed lock files: the front end and the test drivers that need Node.
for lock in "$root"/frontend/package-lock.json "$root"/tests/e2e/*/package-lock.json "$root"/tests/e2e/*/*/package-lock.json; do
  [ -f "$lock" ] || continue
  dir="$(dirname "$lock")"
  if [ ! -d "$dir/node_modules" ] || [ "$lock" -nt "$dir/node_modules/.package-lock.json" ]; then
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
  fi
done

