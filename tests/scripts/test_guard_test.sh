#!/usr/bin/env bash
# The guard every test runs under: a test that leaves a process running fails with that process named, and the
# process is gone afterwards, however it got away (a daemon that forked itself off into a session of its own,
# its own children); a child on its way out as the test ends is no leftover; the test's exit code or signal
# comes through; the test's temporary folder is its own and is removed at its end.
set -euo pipefail
guard="$1"
work="$(mktemp -d)"
pids="$work/pids"
trap 'while read -r p; do kill -9 "$p" 2>/dev/null || true; done <"$pids"; rm -rf "$work"' EXIT
: >"$pids"
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# Each case: a name, the exit status the guard should end with, whether it should report leftovers, and the
# test's script (run by bash; it writes the pids of its leftovers to the file "$P" before it ends).
cases=(
  "a clean test|0|no|true"
  "a failed test keeps its code|3|no|exit 3"
  "a child left running|1|yes|sleep 600 & echo \$! >>\"\$P\""
  "a daemon forked off into its own session|1|yes|echo \$( (setsid sh -c 'echo \$\$; exec sleep 601 >/dev/null' &) ) >>\"\$P\""
  "a leftover's own children|1|yes|echo \$( (sh -c 'sleep 602 >/dev/null & echo \$! \$\$; exec >/dev/null; wait' &) ) >>\"\$P\""
  "a failed test with a leftover keeps its code|4|yes|sleep 603 & echo \$! >>\"\$P\"; exit 4"
  "a child that ends with the test's end|0|no|exec 3> >(cat >/dev/null)"
  "a test killed by a signal|$((128 + 15))|no|kill -TERM \$\$"
)
for entry in "${cases[@]}"; do
  IFS='|' read -r name want_status want_report script <<<"$entry"
  : >"$work/case-pids"
  status=0
  # (In the background: the shell would announce a signal that ended a job in the foreground.)
  P="$work/case-pids" "$guard" bash -c "$script" </dev/null >/dev/null 2>"$work/err" &
  wait $! || status=$?
  tr ' ' '\n' <"$work/case-pids" >>"$pids"
  [ "$status" = "$want_status" ] || fail "$name: the guard ended with $status, not $want_status ($(cat "$work/err"))"
  if [ "$want_report" = yes ]; then
    grep -q "left .* running after its end" "$work/err" || fail "$name: no report of the leftovers ($(cat "$work/err"))"
  elif [ -s "$work/err" ]; then
    fail "$name: unexpected report: $(cat "$work/err")"
  fi
  for p in $(cat "$work/case-pids"); do
    grep -q "^  $p " "$work/err" || fail "$name: leftover $p is not named ($(cat "$work/err"))"
    ! kill -0 "$p" 2>/dev/null || fail "$name: leftover $p still runs after the guard"
  done
done

# The temporary folder: the test's own, beside the others in TMPDIR, there while the test runs and gone after;
# named in the test command's list of test folders when it keeps one.
for list in "" "$work/list"; do
  ORV_TEST_TMPDIR_LIST="$list" "$guard" bash -c 'echo "$TMPDIR" >"$1"; touch "${TMPDIR:?}/file"; mkdir "$TMPDIR/dir"' \
    bash "$work/tmpdir" || fail "a test writing to its temporary folder failed"
  seen="$(cat "$work/tmpdir")"
  [ -n "$seen" ] && [ "$(dirname "$seen")" = "${TMPDIR:-/tmp}" ] ||
    fail "the test's TMPDIR is not a folder of its own in ${TMPDIR:-/tmp}: '$seen'"
  [ ! -e "$seen" ] || fail "the test's temporary folder $seen is left after it"
  [ -z "$list" ] || [ "$(cat "$list")" = "$seen" ] || fail "the list names '$(cat "$list")', not the folder $seen"
done

[ "$failures" = 0 ] || exit 1
echo "${#cases[@]} guarded runs and 2 temporary folders as expected"
