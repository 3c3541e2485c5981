#!/usr/bin/env bash
# Installs what is missing, builds the program and the stand-in of the maker's web service, starts the
# stand-in on loopback and then the program, pointed at it.
#
# Without a web browser on the desktop the program approves the stand-in's sign-in itself
# (ORVTERMINAL_TEST_APPROVE_SIGNIN=1; set it to 0 or 1 to choose). ORV_RUN_NO_START=1 stops right before
# the program would start (for timing the steps before it).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

./scripts/install-deps.sh
# Once configured, ninja re-runs CMake by itself when a CMakeLists.txt changes.
[ -f build/build.ninja ] || cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C build orvantix_terminal ot_tun_helper orv_devservice

state="${XDG_STATE_HOME:-$HOME/.local/state}/orvantix-terminal-devservice"
mkdir -p "$state"
ready="$(mktemp)"
./build/devservice/orv_devservice --cert-dir "$state/certs" --state "$state/state.json" >"$ready" &
service=$!
trap 'kill "$service" 2>/dev/null; rm -f "$ready"' EXIT
for _ in $(seq 200); do
  grep -q '"ready"' "$ready" && break
  kill -0 "$service" 2>/dev/null || { echo "the stand-in service did not start" >&2; exit 1; }
  sleep 0.05
done
read -r port connect_to ca_file < <(python3 -c 'import json,sys; r=json.loads(open(sys.argv[1]).readline()); print(r["port"], r["connect_to"], r["ca_file"])' "$ready")
export ORVTERMINAL_TEST_CONNECT_TO="$connect_to"
export ORVTERMINAL_TEST_CA_FILE="$ca_file"
echo "stand-in service on port $port"

# The sign-in page opens in the desktop's browser; with none to open it, the program plays the browser.
if [ -z "${ORVTERMINAL_TEST_APPROVE_SIGNIN:-}" ]; then
  browser=""
  if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] && command -v xdg-settings >/dev/null; then
    browser="$(xdg-settings get default-web-browser 2>/dev/null || true)"
  fi
  if [ -z "$browser" ]; then
    export ORVTERMINAL_TEST_APPROVE_SIGNIN=1
    echo "no web browser found: the program approves the stand-in's sign-in itself"
  elif command -v xdg-mime >/dev/null &&
    [ "$(xdg-mime query default x-scheme-handler/orvantixterminal 2>/dev/null)" != "orvantix-terminal.desktop" ]; then
    # The program writes orvantix-terminal.desktop when it starts; the browser hands the sign-in link to it.
    xdg-mime default orvantix-terminal.desktop x-scheme-handler/orvantixterminal || true
  fi
fi

[ "${ORV_RUN_NO_START:-0}" = 1 ] && exit 0
./build/orvantix_terminal "$@"
