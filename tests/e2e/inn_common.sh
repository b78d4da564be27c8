#!/usr/bin/env bash
# The opening every INN end-to-end script shares, sourced at its top:
# strict mode, the build it tests, say and die with the script's prefix,
# the root check, inn2 (tests/e2e/inn_setup.sh), a private WORK folder,
# the exit trap that stops what the script started, innd and the test's
# newsgroup. Also the plain reader server most scripts log in to, and the
# proxy's settings store.
set -euo pipefail

E2E_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
ROOT=$(cd "$E2E_DIR/../.." && pwd)
NEWSBIN=/usr/lib/news/bin
# shellcheck source=tests/e2e/inn_setup.sh
. "$E2E_DIR/inn_setup.sh"
# shellcheck source=tests/e2e/start_tarnwick.sh
. "$E2E_DIR/start_tarnwick.sh"

# inn_e2e_begin [--windows] PREFIX NAME GROUP [BUILD_DIR]
# PREFIX starts every line the script prints, NAME names its WORK folder
# and innd's shutdown reason, GROUP is created (if new). BUILD_DIR defaults
# to build/linux-release; TARNWICK (and TARNWICK_REG) are its programs.
# With --windows a Windows build (control/tarnwick.exe) is taken too, and
# WINDOWS says which it is; without it the native programs must be there.
# A script may define e2e_cleanup, which the exit trap runs first.
# shellcheck disable=SC2034  # what it sets is read by the scripts
inn_e2e_begin() {
  local windows_ok=0
  if [ "${1:-}" = --windows ]; then windows_ok=1; shift; fi
  E2E_PREFIX=$1
  E2E_NAME=$2
  GROUP=$3
  BUILD=${4:-$ROOT/build/linux-release}
  WINDOWS=0
  if [ "$windows_ok" = 1 ] && [ -f "$BUILD/control/tarnwick.exe" ]; then
    WINDOWS=1
    TARNWICK=$BUILD/control/tarnwick.exe
  else
    TARNWICK=$BUILD/control/tarnwick
    TARNWICK_REG=$BUILD/control/tarnwick-reg
    [ -x "$TARNWICK" ] && [ -x "$TARNWICK_REG" ] || die "build first: $TARNWICK, $TARNWICK_REG"
  fi
  [ "$(id -u)" -eq 0 ] || die "run as root (installs inn2, starts innd and nnrpd)"
  ensure_inn2 say || die "inn2 did not install"
  [ -x "$NEWSBIN/nnrpd" ] || die "inn2 has no $NEWSBIN/nnrpd"

  WORK=$(mktemp -d "${TMPDIR:-/tmp}/tarnwick-$E2E_NAME.XXXXXX")
  chmod 755 "$WORK"
  PIDS=()
  INND_PID=""
  trap inn_e2e_cleanup EXIT

  start_innd
  "$NEWSBIN/ctlinnd" -t 10 newgroup "$GROUP" y >/dev/null
  KEY='HKLM\Software\Brindlecote\Tarnwick\Settings'
}

E2E_PREFIX=e2e
say() { echo "$E2E_PREFIX: $*"; }
die() { echo "$E2E_PREFIX: FAILED: $*" >&2; exit 1; }

inn_e2e_cleanup() {
  if declare -F e2e_cleanup >/dev/null; then e2e_cleanup || true; fi
  stop_started "end of the tarnwick $E2E_NAME test"
}

# The reader server with a login required (user "reader", PASSWORD), on
# NNRPD_PORT.
start_reader_nnrpd() {
  make_reader_login
  make_nnrpd_conf "$WORK/inn.conf"
  NNRPD_PORT=$(free_port)
  start_nnrpd "$WORK/inn.conf" "$NNRPD_PORT"
}

# The native proxy's settings: a private store in WORK, written by
# tarnwick-reg (reg NAME VALUE).
use_private_settings() {
  export TARNWICK_REGISTRY_ROOT=$WORK/registry
  # shellcheck disable=SC2317  # called by the scripts
  reg() { "$TARNWICK_REG" add "$KEY" /v "$1" /d "$2" /f >/dev/null; }
}
