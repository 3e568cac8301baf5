#!/usr/bin/env bash
# Fails when a tracked C++ file differs from what clang-format (pinned in constraints.txt) makes
# of it; prints the files. `scripts/check_format.sh --fix` formats them in place.
set -euo pipefail
cd "$(dirname "$0")/.."
PYTHON=${PYTHON:-python3}
clang_format="$("$PYTHON" -c 'import clang_format, os; print(os.path.join(os.path.dirname(clang_format.__file__), "data", "bin", "clang-format"))')"
mapfile -t files < <(git ls-files -- 'src/*.cc' 'src/*.h' 'bench/*.cc' 'bench/*.h')
if [ "${1:-}" = "--fix" ]; then
  "$clang_format" -i "${files[@]}"
  exit 0
fi
# One clang-format process checks every file (a process per file took half as much CPU again);
# only when it fails is each file checked alone, to name the ones that differ.
if "$clang_format" --dry-run --Werror "${files[@]}" >/dev/null 2>&1; then
  echo "format: ${#files[@]} files clean"
  exit 0
fi
bad=()
for f in "${files[@]}"; do
  "$clang_format" --dry-run --Werror "$f" >/dev/null 2>&1 || bad+=("$f")
done
if [ ${#bad[@]} -gt 0 ]; then
  printf 'not clang-formatted (run scripts/check_format.sh --fix):\n' >&2
  printf '  %s\n' "${bad[@]}" >&2
  exit 1
fi
echo "format: ${#files[@]} files clean"
