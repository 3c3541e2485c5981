#!/usr/bin/env bash
# Installs what is missing, builds the program and the stand-in of the maker's web service, starts the
# stand-in on loopback and then the program, pointed at it.
#
# Without a web browser on the desktop the program approves the stand-in's sign-in itself
# (ORVTERMINAL_TEST_APPROVE_SIGNIN=1; set it to 0 or 1 to choose), and the approvals of a vault password
# change and of a vault reset as well. ORV_BUILD_DIR names the build folder (default build). ORV_RUN_NO_START=1 stops right before
# the program would start (for timing the steps before it).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

build="${ORV_BUILD_DIR:-build}"
ORV_DEPS_STAMP="${ORV_DEPS_STAMP:-$build/.install-deps.stamp}" ./scripts/install-deps.sh
# Configured as the test command configures it, so that each reuses what the other built; once configured, ninja
# re-runs CMake by itself when a CMakeLists.txt changes.
{ [ -f "$build/build.ninja" ] && grep -qx 'ORV_WERROR:BOOL=ON' "$build/CMakeCache.txt"; } || ./scripts/configure.sh "$build"
ninja -C "$build" orvantix_terminal ot_tun_helper orv_devservice orv_fake_tailscaled
# The VPN's tun mode starts the installed copy of the tunnel helper through pkexec (asks for sudo when it changed).
./scripts/install-tun-helper.sh "$build" ||
  echo "the tunnel helper is not installed: the VPN's tun mode will not start (scripts/install-tun-helper.sh)" >&2

# One stand-in serves every program this user starts from here (a second device is another XDG_DATA_HOME):
# each program holds a shared lock on `users` while it runs, and the stand-in ends once the last one has
# ended. The stand-in's ready line is kept in `ready.json` while it runs.
state="${XDG_STATE_HOME:-$HOME/.local/state}/orvantix-terminal-devservice"
mkdir -p "$state"
exec 9>>"$state/users"
flock -s 9
ready="$state/ready.json"
service_pid() { python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["pid"])' "$ready" 2>/dev/null; }
pid="$(service_pid || true)"
if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null && [ "$(ps -o comm= -p "$pid")" = orv_devservice ]; then
  echo "using the stand-in service already running (process $pid)"
else
  rm -f "$ready"
  line="$(mktemp)"
  # Its own session, so that a Ctrl-C in this terminal leaves it to the programs still using it; port 0 takes a
  # free one.
  setsid "$build/devservice/orv_devservice" --port 0 --cert-dir "$state/certs" --state "$state/state.json" \
    >"$line" 9>&- &
  pid=$!
  for _ in $(seq 200); do
    grep -q '"ready"' "$line" && break
    kill -0 "$pid" 2>/dev/null || { echo "the stand-in service did not start" >&2; rm -f "$line"; exit 1; }
    sleep 0.05
  done
  python3 -c 'import json,sys; r=json.loads(open(sys.argv[1]).readline()); r["pid"]=int(sys.argv[2]); print(json.dumps(r))' \
    "$line" "$pid" >"$ready"
  rm -f "$line"
  # Waits until no program holds the shared lock any more (none, or the last one ended), then ends the stand-in.
  # A start meanwhile waits for the lock and then finds no ready line, so it starts a stand-in of its own. In a
  # session of its own, so that a signal to this terminal's programs does not end it first.
  setsid sh -c 'exec 8>>"$1"; flock -x 8; rm -f "$2"; kill "$3" 2>/dev/null' sh "$state/users" "$ready" "$pid" \
    9>&- </dev/null >/dev/null 2>&1 &
fi
read -r port connect_to ca_file control_port share_origin < <(python3 -c 'import json,sys; r=json.load(open(sys.argv[1])); print(r["port"], r["connect_to"], r["ca_file"], r["control_port"], r.get("share_origin", "-"))' "$ready")
export ORVTERMINAL_TEST_CONNECT_TO="$connect_to"
export ORVTERMINAL_TEST_CA_FILE="$ca_file"
echo "stand-in service on port $port (control port $control_port; shared terminals are watched at $share_origin)"
# A test update (scripts/test-update.sh) is signed with a key of its own, which the program then trusts; its
# install goes to a scratch folder, never the build.
if [ -f "$state/update-signing/upd.pub" ]; then
  export ORVTERMINAL_TEST_UPDATER_PUBKEY="${ORVTERMINAL_TEST_UPDATER_PUBKEY:-$(base64 -w0 "$state/update-signing/upd.pub")}"
  export ORVTERMINAL_TEST_INSTALL_DIR="${ORVTERMINAL_TEST_INSTALL_DIR:-$state/test-install}"
  mkdir -p "$ORVTERMINAL_TEST_INSTALL_DIR"
fi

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

# The stand-in agent runtime that coding-agent tabs start (packed with the stand-in service).
case "$build" in /*) resources="$build/resources" ;; *) resources="$root/$build/resources" ;; esac
export ORVTERMINAL_RESOURCE_DIR="${ORVTERMINAL_RESOURCE_DIR:-$resources}"
# Without a mesh daemon installed, the stand-in daemon serves the mesh: the program looks for it in the data
# directory's `binaries` last, and every program started from here shares one stand-in network. Its control
# server is the stand-in service's mesh broker (on the control port of this start): a new device joins once its
# enrolment is approved on the approval page, a device enrolled before reconnects. Set up again at every start,
# unless the data directory holds a daemon of its own.
data="${XDG_DATA_HOME:-$HOME/.local/share}/orvantix-terminal"
daemon="$data/binaries/tailscaled"
ours=1
if [ -e "$daemon" ] || [ -L "$daemon" ]; then
  case "$(readlink "$daemon" || true)" in */tests/fakes/tailscaled/tailscaled) ;; *) ours=0 ;; esac
fi
if [ "$ours" = 1 ]; then
  mkdir -p "$data/binaries"
  ln -sfn "$(cd "$build" && pwd)/tests/fakes/tailscaled/tailscaled" "$daemon"
  printf '{"network":"%s","approve":"broker","control_port":%s}\n' "$state/mesh-network.json" "$control_port" \
    >"$data/binaries/tailscaled-standin.json"
fi

[ "${ORV_RUN_NO_START:-0}" = 1 ] && exit 0
# The program keeps the shared lock (descriptor 9) for as long as it runs.
exec "$build/orvantix_terminal" "$@"
