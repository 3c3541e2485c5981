#!/usr/bin/env bash
# Runs the front end's end-to-end test under Xvfb and a private session bus, with a home of its own.
# Usage: run.sh PROGRAM DEVSERVICE
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
export ORV_MAIN_PATH="$1" ORV_DEVSERVICE_PATH="$2" HOME="$work/home"
mkdir -p "$HOME"
unset XDG_DATA_HOME XDG_RUNTIME_DIR
export ORV_SCREENSHOT_DIR="${ORV_SCREENSHOT_DIR:-$PWD/frontend-screenshots}"
export ORV_LATENCY_REPORT="${ORV_LATENCY_REPORT:-$PWD/frontend-latency.json}"
cd "$here"
exec xvfb-run -a dbus-run-session -- node --test latency.test.mjs
