#!/usr/bin/env bash
# Builds the proxy (native Linux, Release) and runs it in the foreground with
# the stored settings until Ctrl-C. Installs the few packages the build needs
# when they are missing (needs root for that, and for port 119 and the
# default settings folder; see README.md for running as another user).
#
#   bash scripts/run.sh            build if needed, then run
#   bash scripts/run.sh --build    build only
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

packages=(cmake ninja-build g++)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get update </dev/null
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}" </dev/null
fi

cmake -S . -B build/run -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNWICK_TESTS=OFF >/dev/null
cmake --build build/run --target tarnwick tarnwick-reg
[ "${1:-}" = "--build" ] && exit 0
exec build/run/control/tarnwick
