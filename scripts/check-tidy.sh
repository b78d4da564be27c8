#!/usr/bin/env bash
# Static analysis: clang-tidy-14 with the checks of .clang-tidy over every
# C++ source of the native build, in parallel. Fails on any finding.
#
#   bash scripts/check-tidy.sh [BUILD_DIR]     (default build/linux-release)
#   TARNWICK_TIDY_JOBS=N                       parallel runs (default: cores)
#
# Reads BUILD_DIR/compile_commands.json, which the linux-release preset
# writes (CMAKE_EXPORT_COMPILE_COMMANDS); configure it first. The test
# sources are analysed too; GoogleTest's own sources are not.
set -uo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.." || exit 2
ROOT=$PWD
BUILD=${1:-build/linux-release}
DB=$BUILD/compile_commands.json
CLANG_TIDY=${TARNWICK_CLANG_TIDY:-clang-tidy-14}

if ! command -v "$CLANG_TIDY" >/dev/null 2>&1; then
  echo "check-tidy: $CLANG_TIDY not found (Debian package clang-tidy-14; scripts/install-deps.sh installs it)" >&2
  exit 2
fi
if [ ! -f "$DB" ]; then
  echo "check-tidy: no $DB (configure first: cmake --preset linux-release)" >&2
  exit 2
fi

# Our own sources from the database: under the tree, not under build/ (no
# generated files) and not GoogleTest's.
mapfile -t files < <(python3 - "$DB" "$ROOT" <<'PY'
import json, os, sys
db, root = sys.argv[1], os.path.realpath(sys.argv[2])
seen = set()
for entry in json.load(open(db)):
    path = os.path.realpath(os.path.join(entry["directory"], entry["file"]))
    rel = os.path.relpath(path, root)
    if rel.startswith("..") or rel.startswith("build" + os.sep) or path in seen:
        continue
    seen.add(path)
    print(path)
PY
)
if [ ${#files[@]} -eq 0 ]; then
  echo "check-tidy: no sources in $DB" >&2
  exit 2
fi

jobs=${TARNWICK_TIDY_JOBS:-$(nproc)}
log=$(mktemp "${TMPDIR:-/tmp}/tarnwick-tidy.XXXXXX")
trap 'rm -f "$log"' EXIT
echo "check-tidy: ${#files[@]} files, $jobs at a time"
# One file per run, so that the slowest files do not wait for each other.
printf '%s\0' "${files[@]}" |
  xargs -0 -n 1 -P "$jobs" "$CLANG_TIDY" -p "$BUILD" --quiet >"$log" 2>&1
rc=$?
# A header's findings show once for each file that includes it: each once.
findings=$(grep -E '^[^ ].*:[0-9]+:[0-9]+: (warning|error):' "$log" | sort -u)
if [ $rc -ne 0 ] || [ -n "$findings" ]; then
  if [ -n "$findings" ]; then
    echo "$findings"
    echo "check-tidy: $(echo "$findings" | wc -l) findings (see .clang-tidy for the checks)" >&2
  else
    cat "$log"
    echo "check-tidy: clang-tidy failed (exit $rc)" >&2
  fi
  exit 1
fi
echo "check-tidy: no findings"
