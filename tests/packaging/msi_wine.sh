#!/usr/bin/env bash
# The Windows Installer package of either build under Wine, silently: a
# fresh install (the program, the manual, the service registered by the
# program and started, with its description, StandardReplies=1 set, a
# login relayed); an earlier version's package refused over it; that
# earlier version installed first and this one over it (the settings kept,
# StandardReplies not added, the service on the new program); and an
# uninstall that removes the program and the service but keeps the
# settings.
#
#   bash tests/packaging/msi_wine.sh PACKAGE.msi PROGRAM.exe
#
# PROGRAM.exe is the built program the package holds; the earlier
# version's package is made from it here with wixl. Runs inside a booted
# Wine session (WINEPREFIX and TARNWICK_WINE, a 64-bit loader, set), as
# scripts/test.sh's. Everything it installs is gone at its end.
set -uo pipefail

MSI=${1:?usage: msi_wine.sh PACKAGE.msi PROGRAM.exe}
PROGRAM=${2:?usage: msi_wine.sh PACKAGE.msi PROGRAM.exe}
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
W=${TARNWICK_WINE:?run inside a Wine session: scripts/test.sh win64}
: "${WINEPREFIX:?}"

case $MSI in
  *-x64.msi) ARCH=x64 PROGRAM_FILES='Program Files' ;;
  *-x86.msi) ARCH=x86 PROGRAM_FILES='Program Files (x86)' ;;
  *) echo "$MSI: neither an x64 nor an x86 package by its name" >&2; exit 2 ;;
esac

TMP=$(mktemp -d "${TMPDIR:-/tmp}/tarnwick-msi.XXXXXX") || exit 2
LOG=$TMP/wine.log
FAILURES=0
SERVICE=TarnwickService
SETTINGS='HKLM\Software\Brindlecote\Tarnwick\Settings'
# Both builds keep their settings in the registry's 32-bit view.
VIEW=/reg:32
DIR="$WINEPREFIX/drive_c/$PROGRAM_FILES/Tarnwick"
INSTDIR="C:\\$PROGRAM_FILES\\Tarnwick"

fail() { echo "FAIL: $*" >&2; FAILURES=$((FAILURES + 1)); }
ok() { echo "ok: $*"; }
# Output to a file, never a pipe (the session's services would inherit it).
win() { (cd "$TMP" && "$W" "$@" </dev/null >"$TMP/out" 2>>"$LOG"); }
out() { tr -d '\r' <"$TMP/out"; }
winpath() { echo "Z:$(readlink -f "$1" | tr / '\\')"; }
wait_for() { # seconds command...
  local deadline=$((SECONDS + $1)); shift
  until "$@"; do
    [ $SECONDS -ge $deadline ] && return 1
    sleep 0.5
  done
}
service_state() { win sc query "$SERVICE" && out | sed -n 's/.*STATE *: *[0-9]* *\([A-Z_]*\).*/\1/p'; }
service_running() { [ "$(service_state)" = RUNNING ]; }
service_gone() { ! win sc query "$SERVICE"; }
reg_value() { # key name [/reg:32]
  win reg query "$1" /v "$2" "${@:3}" && out | sed -n "s/^ *$2 *REG_[A-Z_]* *//p"
}
msiexec() { win msiexec "$@" /qn; }
# The package installed last, which the cleanup removes.
INSTALLED=

cleanup() {
  [ -n "$INSTALLED" ] && msiexec /x "$(winpath "$INSTALLED")"
  win reg delete 'HKLM\Software\Brindlecote' /f $VIEW
  [ -s "$LOG" ] && [ "$FAILURES" -ne 0 ] && { echo "--- Wine output:"; tail -n 40 "$LOG"; }
  rm -rf "$TMP"
}
trap cleanup EXIT

service_gone || { echo "the service is installed already" >&2; exit 1; }
[ -e "$DIR" ] && { echo "$DIR exists already" >&2; exit 1; }
PORT=$(python3 "$HERE/free_port.py") || exit 1
win reg add "$SETTINGS" /v ListenPort /t REG_SZ /d "$PORT" /f $VIEW || fail "reg add ListenPort"
win reg add "$SETTINGS" /v TargetAllowList /t REG_SZ /d 127.0.0.1 /f $VIEW || fail "reg add TargetAllowList"

# ---- a fresh install ----------------------------------------------------------------
msiexec /i "$(winpath "$MSI")" && INSTALLED=$MSI || fail "msiexec /i failed"
wait_for 300 service_running || fail "the service is not running: $(service_state)"
for f in tarnwick.exe README.txt LICENSE.txt; do [ -f "$DIR/$f" ] || fail "no $f in $PROGRAM_FILES"; done
cmp -s "$DIR/tarnwick.exe" "$PROGRAM" || fail "tarnwick.exe is not the built one"
[ "$(reg_value 'HKLM\System\CurrentControlSet\Services\TarnwickService' ImagePath)" = \
  "\"$INSTDIR\\tarnwick.exe\" -svc" ] || fail "the service does not run the installed program"
[ -n "$(reg_value 'HKLM\System\CurrentControlSet\Services\TarnwickService' Description)" ] ||
  fail "the service has no description"
[ "$(reg_value "$SETTINGS" StandardReplies $VIEW)" = 1 ] || fail "a fresh install did not set StandardReplies=1"
[ "$(reg_value "$SETTINGS" ListenPort $VIEW)" = "$PORT" ] || fail "the install lost the settings"
python3 "$HERE/relay_login.py" "$PORT" || fail "no login through the installed service"
[ $FAILURES -eq 0 ] && ok "silent $ARCH package installed, its service serving"

# ---- an earlier version: refused over this one, then this one over it ---------------------
EARLIER=$TMP/tarnwick-0.9-$ARCH.msi
STAGE=$TMP/stage
mkdir -p "$STAGE" && cp "$PROGRAM" "$STAGE/tarnwick.exe" && cp "$ROOT/README.md" "$STAGE/README.txt" &&
  cp "$ROOT/LICENSE" "$STAGE/LICENSE.txt" || exit 1
(cd "$STAGE" && wixl -a $ARCH -D Version=0.9 -D Arch=$ARCH -o "$EARLIER" "$ROOT/packaging/windows/tarnwick.wxs") \
  >"$TMP/wixl.log" 2>&1 || { cat "$TMP/wixl.log" >&2; exit 1; }
msiexec /i "$(winpath "$EARLIER")" && fail "an earlier version's package was installed over this one"
service_running || fail "a refused package stopped the service: $(service_state)"
msiexec /x "$(winpath "$MSI")" && INSTALLED= || fail "msiexec /x failed"
service_gone || fail "the uninstall left the service"
[ -e "$DIR/tarnwick.exe" ] && fail "the uninstall left the program"
[ "$(reg_value "$SETTINGS" ListenPort $VIEW)" = "$PORT" ] || fail "the uninstall removed the settings"
[ $FAILURES -eq 0 ] && ok "a downgrade refused; the uninstall left only the settings"

win reg delete "$SETTINGS" /v StandardReplies /f $VIEW || fail "reg delete StandardReplies"
msiexec /i "$(winpath "$EARLIER")" && INSTALLED=$EARLIER || fail "the 0.9 package failed"
wait_for 300 service_running || fail "0.9's service is not running: $(service_state)"
win reg delete "$SETTINGS" /v StandardReplies /f $VIEW || fail "reg delete StandardReplies"
msiexec /i "$(winpath "$MSI")" && INSTALLED=$MSI || fail "the package over 0.9 failed"
wait_for 300 service_running || fail "the service is not running after the upgrade: $(service_state)"
cmp -s "$DIR/tarnwick.exe" "$PROGRAM" || fail "the upgrade did not replace tarnwick.exe"
reg_value "$SETTINGS" StandardReplies $VIEW >/dev/null && fail "the upgrade set StandardReplies"
python3 "$HERE/relay_login.py" "$PORT" || fail "no login through the upgraded service"
[ $FAILURES -eq 0 ] && ok "the package over version 0.9"

echo "$FAILURES failure(s)"
[ $FAILURES -eq 0 ]
