#!/usr/bin/env bash
# The TLS benchmark: installs stunnel4 when missing (Debian), builds the
# proxy (linux-release) and runs bench/tls/tls_bench.py beside stunnel.
# Usage: bash bench/tls/run.sh [tls_bench.py options]
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/../.."
if ! command -v stunnel4 >/dev/null && ! command -v stunnel >/dev/null; then
  SUDO=()
  [ "$(id -u)" -eq 0 ] || SUDO=(sudo)
  "${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -q -y install stunnel4 </dev/null
fi
cmake --preset linux-release >/dev/null
cmake --build --preset linux-release --target tarnwick tarnwick-reg
exec python3 bench/tls/tls_bench.py build/linux-release "$@"
