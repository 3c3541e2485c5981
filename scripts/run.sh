#!/usr/bin/env bash
# Installs what is missing, builds the program and the stand-in of the maker's web service, starts the
# stand-in on loopback and then the program, pointed at it.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

./scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C build orvantix_terminal ot_tun_helper orv_devservice

state="${XDG_STATE_HOME:-$HOME/.local/state}/orvantix-terminal-devservice"
mkdir -p "$state"
ready="$(mktemp)"
./build/devservice/orv_devservice --cert-dir "$state/certs" --state "$state/state.json" >"$ready" &
service=$!
trap 'kill "$service" 2>/dev/null; rm -f "$ready"' EXIT
for _ in $(seq 100); do
  grep -q '"ready"' "$ready" && break
  kill -0 "$service" 2>/dev/null || { echo "the stand-in service did not start" >&2; exit 1; }
  sleep 0.1
done
field() { python3 -c 'import json,sys; print(json.loads(open(sys.argv[1]).readline())[sys.argv[2]])' "$ready" "$1"; }
export ORVTERMINAL_TEST_CONNECT_TO="$(field connect_to)"
export ORVTERMINAL_TEST_CA_FILE="$(field ca_file)"
echo "stand-in service on port $(field port)"
./build/orvantix_terminal "$@"
