#!/usr/bin/env bash
# Fails when a C++ file of the repository differs from what clang-format (Debian's, named in
# install-deps.sh) makes of it under .clang-format. `scripts/check_format.sh --fix` rewrites them instead.
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files '*.cpp' '*.hpp' '*.h' ':!:frontend/**')
if [ "${1:-}" = "--fix" ]; then
  clang-format -i "${files[@]}"
else
  clang-format --dry-run --Werror "${files[@]}"
fi
