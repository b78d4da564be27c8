#!/usr/bin/env bash
# Builds the proxy (native Linux, Release) and runs it in the foreground with
# the stored settings until Ctrl-C. Installs the few packages the build needs
# when they are missing (scripts/install-deps.sh --build; needs root for
# that, and for port 119 and the default settings folder; see README.md for
# running as another user).
#
#   bash scripts/run.sh            build if needed, then run
#   bash scripts/run.sh --build    build only
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

bash scripts/install-deps.sh --build

cmake -S . -B build/run -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNWICK_TESTS=OFF >/dev/null
cmake --build build/run --target tarnwick tarnwick-reg
[ "${1:-}" = "--build" ] && exit 0
exec build/run/control/tarnwick
