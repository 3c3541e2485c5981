#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test; then the unit tests once more under
# AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
jobs="$(nproc)"

./scripts/install-deps.sh
python3 scripts/lint.py
python3 scripts/check_layers.py
./scripts/check_format.sh
(cd frontend && npm run --silent typecheck && npm test --silent)

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORV_WERROR=ON >/dev/null
ninja -C build
# A test that fails under the full parallel load runs once more (CTest names it in its output); one that fails
# twice fails the run.
(cd build && ctest --output-on-failure --timeout 600 -j "$jobs" --repeat until-pass:2)

cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DORV_SANITIZE=ON -DORV_WERROR=ON >/dev/null
ninja -C build-asan
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 LSAN_OPTIONS="suppressions=$root/tests/lsan.supp" \
  ctest --output-on-failure --timeout 600 -j "$jobs" -L 'unit|sanitized')

# Every reader of outside input under libFuzzer, each for a bounded run (clang builds only the files they
# exercise; fuzz/CMakeLists.txt lists the targets).
cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
  -DORV_BUILD_FUZZ=ON -DORV_BUILD_TESTS=OFF >/dev/null
ninja -C build-fuzz fuzz_all
# Each target is one process on one core: they run side by side, whatever fuzz/CMakeLists.txt adds.
(cd build-fuzz && ctest --output-on-failure -j "$jobs" -L fuzz)
