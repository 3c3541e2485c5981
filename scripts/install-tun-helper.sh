#!/usr/bin/env bash
# Installs the built tunnel helper where the program starts it through pkexec, and the polkit action that
# names it, so that the VPN's tun mode starts for a user who is not root. The helper runs as root: it is
# copied (not linked) into a folder of root's that no other user can write, at the one path the action names.
# Quiet and without sudo when both are already current.
#
#   scripts/install-tun-helper.sh [build folder]     (default: $ORV_BUILD_DIR or build)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"

build="${1:-${ORV_BUILD_DIR:-build}}"
case "$build" in /*) ;; *) build="$root/$build" ;; esac
helper="$build/ot-tun-helper/ot_tun_helper"
policy="$root/ot-tun-helper/polkit/ai.lumeqard.orvantix.terminal.tun-helper.policy"
actions=/usr/share/polkit-1/actions

# The action's program path is where the helper goes (the program runs that same path).
dest="$(sed -n 's|.*<annotate key="org.freedesktop.policykit.exec.path">\(/[^<]*\)</annotate>.*|\1|p' "$policy")"
case "$dest" in
  /*/*) ;;
  *) echo "no absolute program path in $policy" >&2; exit 1 ;;
esac
[ -f "$helper" ] || { echo "no built helper at $helper (ninja -C $build ot_tun_helper)" >&2; exit 1; }

installed_policy="$actions/$(basename "$policy")"
dir="$(dirname "$dest")"
if cmp -s "$helper" "$dest" && cmp -s "$policy" "$installed_policy" &&
  [ "$(stat -c '%u %a' "$dest" "$dir")" = "$(printf '0 755\n0 755')" ]; then
  exit 0
fi

SUDO=()
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "installing the tunnel helper needs root (run this as root)" >&2; exit 1; }
  # Asks for a password only where someone can answer.
  if [ -t 0 ]; then SUDO=(sudo); else SUDO=(sudo -n); fi
fi
echo "installing the tunnel helper as $dest and its polkit action in $actions"
"${SUDO[@]}" install -d -o root -g root -m 0755 "$dir" "$actions"
# Beside the target and renamed over it: a running helper keeps its old file, a new start gets the whole new one.
"${SUDO[@]}" install -o root -g root -m 0755 "$helper" "$dest.tmp"
"${SUDO[@]}" mv -f "$dest.tmp" "$dest"
"${SUDO[@]}" install -o root -g root -m 0644 "$policy" "$installed_policy.tmp"
"${SUDO[@]}" mv -f "$installed_policy.tmp" "$installed_policy"
