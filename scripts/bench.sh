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

packages=(cmake ninja-build g++ haproxy nginx libnginx-mod-stream)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get update </dev/null
  # Installed as programs only: the packages' own services stay stopped.
  RUNLEVEL=1 DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends \
    "${missing[@]}" </dev/null
fi

cmake --preset linux-release >/dev/null
cmake --build --preset linux-release --target tarnwick_bench
exec build/linux-release/bench/tarnwick_bench "$@"
