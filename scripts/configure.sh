#!/usr/bin/env bash
# Configures the main build folder (default build) the one way that run.sh and test.sh both build it: the
# same flags give the same compiler command lines, so either command reuses what the other built (and the
# compiler cache hits) instead of building the folder again.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORV_WERROR=ON >/dev/null
