#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test; then the unit tests once more under
# AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
jobs="$(nproc)"
started=$SECONDS

# A test that fails under the full parallel load runs once more; one that fails twice fails the run. The names
# of the tests that needed their second run are kept and printed at the end.
reruns="$(mktemp)"
skips="$(mktemp)"
# This run's temporary files, removed at its end. The front end's tests and the fuzz targets write theirs in
# here. Each C++ test runs under tests/tools/test_guard, which gives it a folder of its own in /tmp and names
# it in the list here: a test killed at its timeout has no chance to remove its folder, so the end of the run
# removes what is left of the listed ones.
run_tmp="$(mktemp -d /tmp/orv-run-XXXXXX)"
mkdir "$run_tmp/frontend" "$run_tmp/fuzz"
export ORV_TEST_TMPDIR_LIST="$run_tmp/test-folders"
# Without XDG_RUNTIME_DIR (sudo and sshd leave none) the program keeps its sockets in
# /tmp/orvantix-terminal-<uid>, for every account a test runs it as. The empty ones this run made go at its end.
runtime_folders() { find /tmp -maxdepth 1 -name 'orvantix-terminal-*' -type d 2>/dev/null | sort; }
runtime_before="$(runtime_folders)"

# The tests start OpenSSH's sshd (which switches to a test account it makes), network namespaces and TUN
# devices, so they run as root. An ordinary user's tests run through sudo, asked for once here (and kept fresh
# while the command runs), with this shell's PATH and the test settings it has; what they leave in the tree is
# given back to the user. Without sudo they run as the user, and those that need root skip with their reason.
sudo_keeper=""
root_via_sudo=0
if [ "$(id -u)" -ne 0 ]; then
  if sudo -n true 2>/dev/null || { [ -t 0 ] && echo "the tests need root: sudo asks for your password once" && sudo -v; }; then
    root_via_sudo=1
    (while sleep 60; do sudo -n -v 2>/dev/null || exit 0; done) </dev/null >/dev/null 2>&1 &
    sudo_keeper=$!
  else
    echo "no sudo here: the tests that need root will skip, each with its reason"
  fi
fi
as_root() {
  if [ "$root_via_sudo" = 0 ]; then
    "$@"
    return
  fi
  local name vars=("PATH=$PATH")
  for name in $(compgen -e); do
    case "$name" in ASAN_OPTIONS | UBSAN_OPTIONS | LSAN_OPTIONS | CI | ORV_* | ORVTERMINAL_*) vars+=("$name=${!name}") ;; esac
  done
  sudo -- env "${vars[@]}" "$@"
}
give_back_files() {
  [ "$root_via_sudo" = 0 ] || sudo chown -R -h --from=0 "$(id -u):$(id -g)" "$root"
}

run_tests() {
  local dir="$1"
  shift
  local log="$dir/ctest.log" rc=0
  (cd "$dir" && as_root ctest --output-on-failure --timeout 600 -j "$jobs" --repeat until-pass:2 "$@") 2>&1 |
    tee "$log" || rc=$?
  give_back_files
  # A failed first run prints "Test #N: <name> ...***Failed" (or ***Timeout, ***Exception) before its re-run.
  sed -nE 's/^ *[0-9]+\/[0-9]+ +Test +#[0-9]+: ([^ ]+) .*\*\*\*(Failed|Timeout|Exception).*/\1/p' "$log" |
    sort -u | sed "s|^|$dir: |" >>"$reruns"
  # ctest lists the skipped tests at its end; each one's reason is the line after gtest's "Skipped".
  local skipped
  skipped="$(grep -c '(Skipped)$' "$log" || true)"
  if [ "$skipped" != 0 ]; then
    echo "$dir: $skipped tests skipped, for these reasons:" >>"$skips"
    awk '/: Skipped$/ { getline; print }' "$dir/Testing/Temporary/LastTest.log" | sort | uniq -c | sort -rn |
      sed 's/^/  /' >>"$skips"
  fi
  return "$rc"
}
report() {
  [ ! -f "$ORV_TEST_TMPDIR_LIST" ] || as_root xargs -r -d '\n' rm -rf -- <"$ORV_TEST_TMPDIR_LIST" || true
  comm -13 <(echo "$runtime_before") <(runtime_folders) | as_root xargs -r -d '\n' rmdir --ignore-fail-on-non-empty -- || true
  rm -rf "$run_tmp"
  [ -z "$sudo_keeper" ] || kill "$sudo_keeper" 2>/dev/null || true
  if [ -s "$skips" ]; then
    sed 's/^/  /' "$skips"
  fi
  if [ -s "$reruns" ]; then
    echo "Tests that failed their first run and were run again:"
    sed 's/^/  /' "$reruns"
  else
    echo "No test needed a re-run."
  fi
  echo "The test command took $(((SECONDS - started) / 60)) min $(((SECONDS - started) % 60)) s."
  rm -f "$reruns" "$skips"
}
trap report EXIT

./scripts/install-deps.sh
python3 scripts/lint.py
python3 scripts/check_layers.py
./scripts/check_format.sh
(cd frontend && npm run --silent typecheck && TMPDIR="$run_tmp/frontend" npm test --silent)

./scripts/configure.sh build
ninja -C build
run_tests build

# The sanitizer build links its test programs against shared libraries and builds only what it runs.
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DORV_SANITIZE=ON -DORV_SHARED_LIBS=ON -DORV_WERROR=ON >/dev/null
ninja -C build-asan orv_sanitized_tests
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 LSAN_OPTIONS="suppressions=$root/tests/lsan.supp" \
  run_tests build-asan -L 'unit|sanitized'

# Every reader of outside input under libFuzzer, each for a bounded run (clang builds only the files they
# exercise; fuzz/CMakeLists.txt lists the targets).
cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
  -DORV_BUILD_FUZZ=ON -DORV_BUILD_TESTS=OFF >/dev/null
ninja -C build-fuzz fuzz_all
# Each target is one process on one core: they run side by side, whatever fuzz/CMakeLists.txt adds.
(cd build-fuzz && TMPDIR="$run_tmp/fuzz" ctest --output-on-failure -j "$jobs" -L fuzz)
