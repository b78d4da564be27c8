#!/usr/bin/env bash
# Builds the proxy (native Linux, Release) and runs it in the foreground with
# the stored settings until Ctrl-C, or makes its Debian package. Installs
# the packages the build needs when they are missing (scripts/install-deps.sh
# --build; needs root for that, and for port 119 and the default settings
# folder; see README.md for running as another user).
#
#   bash scripts/run.sh             build if needed, then run
#   bash scripts/run.sh --build     build only
#   bash scripts/run.sh --package   build, then make the Debian package
#                                   (build/run/packaging/tarnwick_*.deb)
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

mode=${1:-}
case $mode in
  ""|--build|--package) ;;
  *) echo "usage: bash scripts/run.sh [--build | --package]" >&2; exit 2 ;;
esac

bash scripts/install-deps.sh --build

cmake -S . -B build/run -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNWICK_TESTS=OFF >/dev/null
cmake --build build/run --target tarnwick tarnwick-reg tarnwick_package_files
case $mode in
  --build) exit 0 ;;
  --package) cd build/run && exec cpack -G DEB ;;
esac
exec build/run/control/tarnwick
