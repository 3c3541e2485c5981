#!/usr/bin/env bash
# Publishes a signed test update of the given version (default 99.0.0) on the stand-in service that
# ./scripts/run.sh started, so that "Check for updates" (or the check 30 s after start) finds it.
#
# The first call makes a test signing key under the stand-in's state folder; run.sh then starts the program
# with its public half (the test key setting ORVTERMINAL_TEST_UPDATER_PUBKEY, which the program takes only
# while the update service is on loopback) and with a scratch install folder (ORVTERMINAL_TEST_INSTALL_DIR),
# so that "Restart to install" swaps that folder, never the build. A program already running must be started
# again once after the key was made.
set -euo pipefail
version="${1:-99.0.0}"
state="${XDG_STATE_HOME:-$HOME/.local/state}/orvantix-terminal-devservice"
ready="$state/ready.json"
[ -f "$ready" ] || { echo "no stand-in service is running: start ./scripts/run.sh first" >&2; exit 1; }
keys="$state/update-signing"
if [ ! -f "$keys/upd.key" ]; then
  mkdir -p "$keys"
  chmod 700 "$keys"
  minisign -G -W -f -p "$keys/upd.pub" -s "$keys/upd.key" >/dev/null
  echo "made the test signing key: start ./scripts/run.sh again to have the program trust it"
fi
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
# The package is an install tree; this one holds a program that only says what it is.
mkdir "$work/tree"
printf '#!/bin/sh\necho "OrvTerminal test update %s"\n' "$version" >"$work/tree/orvantix_terminal"
chmod 755 "$work/tree/orvantix_terminal"
tar -czf "$work/package.tar.gz" -C "$work/tree" .
minisign -S -s "$keys/upd.key" -m "$work/package.tar.gz" -x "$work/package.minisig" -t "test update $version" >/dev/null
python3 - "$ready" "$version" "$work/package.tar.gz" "$work/package.minisig" <<'PY'
import base64, json, sys, urllib.request
ready, version, package, signature = sys.argv[1:]
port = json.load(open(ready))["control_port"]
body = json.dumps({
    "version": version,
    "package": base64.b64encode(open(package, "rb").read()).decode(),
    "signature": base64.b64encode(open(signature, "rb").read()).decode(),
}).encode()
request = urllib.request.Request(f"http://127.0.0.1:{port}/updates", body, {"Content-Type": "application/json"})
urllib.request.urlopen(request).read()
print(f"the stand-in now offers version {version}")
PY
