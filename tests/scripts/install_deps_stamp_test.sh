#!/usr/bin/env bash
# The package check of install-deps runs once: a second run with nothing changed asks dpkg nothing, and a
# changed key (here: the stamp's content) brings the check back.
set -euo pipefail
script="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin"
# A dpkg-query that counts its calls and reports every package installed.
cat >"$work/bin/dpkg-query" <<FAKE
#!/bin/sh
echo x >>"$work/calls"
printf 'install ok installed'
FAKE
chmod +x "$work/bin/dpkg-query"
export ORV_DEPS_STAMP="$work/stamp" PATH="$work/bin:$PATH"
calls() { if [ -f "$work/calls" ]; then wc -l <"$work/calls"; else echo 0; fi; }
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

"$script" >/dev/null
first="$(calls)"
[ "$first" -gt 10 ] || fail "the first run checked only $first packages"
[ -s "$work/stamp" ] || fail "no stamp after a full check"

"$script" >/dev/null
[ "$(calls)" = "$first" ] || fail "a run with nothing changed asked dpkg again"

echo stale >"$work/stamp"
"$script" >/dev/null
[ "$(calls)" = "$((first * 2))" ] || fail "a stale stamp did not bring the check back"
echo ok
