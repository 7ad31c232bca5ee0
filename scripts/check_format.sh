#!/usr/bin/env bash
# Fails when a tracked C++ source differs from what clang-format makes of it (the project's
# .clang-format). Usage: check_format.sh [source-root]
set -euo pipefail
cd "${1:-$(dirname "$0")/..}"
mapfile -t files < <(git ls-files '*.cpp' '*.h' '*.inl')
if ((${#files[@]} == 0)); then
  echo "no tracked sources found" >&2
  exit 1
fi
clang-format --dry-run --Werror "${files[@]}"
echo "${#files[@]} files formatted"
