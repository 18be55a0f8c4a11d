#!/usr/bin/env bash
# Checks every C and C++ file tracked by git against .clang-format, with clang-format-16 (or
# $CLANG_FORMAT): lists each file whose layout differs and exits 1 if there is one.
#   scripts/check-format.sh          check
#   scripts/check-format.sh --fix    rewrite the drifting files in place
set -euo pipefail
cd "$(dirname "$0")/.."
clang_format=${CLANG_FORMAT:-clang-format-16}
if ! command -v "$clang_format" >/dev/null; then
  echo "check-format: $clang_format not found (scripts/install-deps.sh installs it)" >&2
  exit 2
fi

fix=false
[ "${1:-}" = "--fix" ] && fix=true
drifting=0 total=0
while IFS= read -r -d '' file; do
  total=$((total + 1))
  if ! "$clang_format" --style=file "$file" | cmp -s - "$file"; then
    drifting=$((drifting + 1))
    if $fix; then
      "$clang_format" --style=file -i "$file"
      echo "formatted $file"
    else
      echo "$file"
    fi
  fi
done < <(git ls-files -z -- '*.c' '*.cc' '*.cpp' '*.h' '*.hpp')

if $fix || [ "$drifting" -eq 0 ]; then
  echo "check-format: $drifting of $total files $($fix && echo reformatted || echo drift)"
  exit 0
fi
echo "check-format: $drifting of $total files drift from .clang-format;" \
  "scripts/check-format.sh --fix rewrites them"
exit 1
