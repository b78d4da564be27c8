#!/usr/bin/env bash
# Builds and runs the relay benchmark (native Linux, Release) with haproxy
# and nginx's stream module beside Tarnwick: installs them when missing
# (needs root or sudo; the benchmark starts its own copies with private
# configurations on loopback ports and ends them by pid, so no system
# service is used). Arguments go to tarnwick_bench.
#
#   bash scripts/bench.sh                 full run
#   bash scripts/bench.sh --quick         a short run
#   bash scripts/bench.sh --only bulk     one section
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

# Installed as programs only: the packages' own services stay stopped.
RUNLEVEL=1 bash scripts/install-deps.sh --build haproxy nginx libnginx-mod-stream

cmake --preset linux-release >/dev/null
cmake --build --preset linux-release --target tarnwick_bench
exec build/linux-release/bench/tarnwick_bench "$@"
