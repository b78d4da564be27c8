#!/usr/bin/env bash
# Checks that every C++ file git tracks is laid out as .clang-format says.
# Changes nothing: prints each file that differs with the lines that would
# move, and fails if there is one. To lay out a file: clang-format-14 -i FILE
#
#   bash scripts/check-format.sh          every tracked .cpp and .h file
#   bash scripts/check-format.sh FILE...  only these
set -uo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.." || exit 2

CLANG_FORMAT=${TARNWICK_CLANG_FORMAT:-clang-format-14}
if ! command -v "$CLANG_FORMAT" >/dev/null 2>&1; then
  echo "check-format: $CLANG_FORMAT not found (Debian package clang-format-14; scripts/install-deps.sh installs it)" >&2
  exit 2
fi

if [ $# -gt 0 ]; then
  files=("$@")
else
  mapfile -t files < <(git ls-files '*.cpp' '*.h')
fi
if [ ${#files[@]} -eq 0 ]; then
  echo "check-format: no files to check" >&2
  exit 2
fi

# Several files per call, on every core; --dry-run -Werror fails on the
# first difference in a file and names the place.
printf '%s\0' "${files[@]}" |
  xargs -0 -n 16 -P "$(nproc)" "$CLANG_FORMAT" --style=file --dry-run -Werror --ferror-limit=3
rc=$?
if [ $rc -ne 0 ]; then
  echo "check-format: files above differ from .clang-format (lay them out with $CLANG_FORMAT -i)" >&2
  exit 1
fi
echo "check-format: ${#files[@]} files laid out as .clang-format says"
