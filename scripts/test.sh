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
run_tests() {
  local dir="$1"
  shift
  local log="$dir/ctest.log" rc=0
  (cd "$dir" && ctest --output-on-failure --timeout 600 -j "$jobs" --repeat until-pass:2 "$@") 2>&1 | tee "$log" ||
    rc=$?
  # A failed first run prints "Test #N: <name> ...***Failed" (or ***Timeout, ***Exception) before its re-run.
  sed -nE 's/^ *[0-9]+\/[0-9]+ +Test +#[0-9]+: ([^ ]+) .*\*\*\*(Failed|Timeout|Exception).*/\1/p' "$log" |
    sort -u | sed "s|^|$dir: |" >>"$reruns"
  return "$rc"
}
report() {
  if [ -s "$reruns" ]; then
    echo "Tests that failed their first run and were run again:"
    sed 's/^/  /' "$reruns"
  else
    echo "No test needed a re-run."
  fi
  echo "The test command took $(((SECONDS - started) / 60)) min $(((SECONDS - started) % 60)) s."
  rm -f "$reruns"
}
trap report EXIT

./scripts/install-deps.sh
python3 scripts/lint.py
python3 scripts/check_layers.py
./scripts/check_format.sh
(cd frontend && npm run --silent typecheck && npm test --silent)

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORV_WERROR=ON >/dev/null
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
(cd build-fuzz && ctest --output-on-failure -j "$jobs" -L fuzz)
