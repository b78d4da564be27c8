#!/usr/bin/env bash
# A setup program of either build under Wine, silently: an earlier version
# installed first, then this one over it (the settings and the service
# stay), the service running and relaying a login, the files, shortcut,
# autostart and uninstall entry in place; a silent uninstall that leaves
# none of them but keeps the settings; a setup with the service and the
# autostart left out by switch; a setup over a service registered by hand
# from another folder; and an uninstall that removes the settings too.
#
#   bash tests/packaging/installer_wine.sh SETUP.exe PROGRAM.exe
#
# PROGRAM.exe is the built program that the setup holds; the earlier
# version's setup is made from it here, under version 0.9. Its machine
# type tells which setup it is: the x64 one installs in Program Files and
# the registry's 64-bit view, the x86 one (a 32-bit program on a 64-bit
# Windows) in Program Files (x86) and the 32-bit view.
#
# Runs inside a booted Wine session (WINEPREFIX and TARNWICK_WINE, a 64-bit
# loader, set): scripts/test.sh's for the x64 setup, the 32-bit emulation's
# of tests/win32/smoke.sh for the x86 one. Everything it installs is gone at
# its end. The waits are long bounds on conditions: under that emulation a
# busy machine starts 32-bit programs slowly.
set -uo pipefail

SETUP=${1:?usage: installer_wine.sh SETUP.exe PROGRAM.exe}
PROGRAM=${2:?usage: installer_wine.sh SETUP.exe PROGRAM.exe}
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
W=${TARNWICK_WINE:?run inside a Wine session: scripts/test.sh win64, tests/win32/smoke.sh}
: "${WINEPREFIX:?}"

# The machine type in the program's PE header.
pe_machine() { # file
  local pe
  pe=$(od -An -tu4 -j60 -N4 "$1" | tr -d ' ') && od -An -tx2 -j$((pe + 4)) -N2 "$1" | tr -d ' '
}
case $(pe_machine "$PROGRAM") in
  8664) ARCH=x64 PROGRAM_FILES='Program Files' VIEW=/reg:64 OTHER_VIEW=/reg:32 ;;
  014c) ARCH=x86 PROGRAM_FILES='Program Files (x86)' VIEW=/reg:32 OTHER_VIEW=/reg:64 ;;
  *) echo "$PROGRAM is neither an x86_64 nor an i686 program" >&2; exit 2 ;;
esac

TMP=$(mktemp -d "${TMPDIR:-/tmp}/tarnwick-setup.XXXXXX") || exit 2
LOG=$TMP/wine.log
FAILURES=0

SERVICE=TarnwickService
SETTINGS='HKLM\Software\Brindlecote\Tarnwick\Settings'
# Both in the registry view of the setup's bitness.
UNINSTALL_KEY='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Tarnwick'
RUN_KEY='HKLM\Software\Microsoft\Windows\CurrentVersion\Run'
DIR="$WINEPREFIX/drive_c/$PROGRAM_FILES/Tarnwick"
INSTDIR="C:\\$PROGRAM_FILES\\Tarnwick"
SHORTCUT="$WINEPREFIX/drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/Tarnwick.lnk"

fail() { echo "FAIL: $*" >&2; FAILURES=$((FAILURES + 1)); }
ok() { echo "ok: $*"; }

# A Windows program of the session; its output goes to a file, never a pipe
# (a pipe would be inherited by the session's services).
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

# Settings go into both registry views, as either build may read either.
set_setting() { # name data
  win reg add "$SETTINGS" /v "$1" /t REG_SZ /d "$2" /f || fail "reg add $1"
  win reg add "$SETTINGS" /v "$1" /t REG_SZ /d "$2" /f /reg:32 || fail "reg add $1 /reg:32"
}
settings_kept() { # port
  [ "$(reg_value "$SETTINGS" ListenPort)" = "$1" ] && [ "$(reg_value "$SETTINGS" ListenPort /reg:32)" = "$1" ]
}

uninstall_silently() { # extra switches...
  win "$DIR/uninstall.exe" /S "$@" || fail "uninstall.exe /S $*"
  # The uninstaller runs on from a copy of itself in the temporary folder.
  wait_for 300 test ! -e "$DIR" || fail "the program folder is still there"
  wait_for 120 service_gone || fail "the service is still there"
}

cleanup() {
  [ -x "$DIR/uninstall.exe" ] && uninstall_silently /REMOVESETTINGS=1
  win reg delete 'HKLM\Software\Brindlecote' /f
  win reg delete 'HKLM\Software\Brindlecote' /f /reg:32
  [ -s "$LOG" ] && [ "$FAILURES" -ne 0 ] && { echo "--- Wine output:"; tail -n 40 "$LOG"; }
  rm -rf "$TMP"
}
trap cleanup EXIT

service_gone || { echo "the service is installed already" >&2; exit 1; }
[ -e "$DIR" ] && { echo "$DIR exists already" >&2; exit 1; }

PORT=$(python3 "$HERE/free_port.py") || exit 1
set_setting ListenPort "$PORT"
# The news server of the test runs on this machine.
set_setting TargetAllowList 127.0.0.1

# ---- an earlier version first --------------------------------------------------------
OLD=$TMP/tarnwick-0.9-$ARCH-setup.exe
makensis -V1 -NOCD -DARCH=$ARCH -DVERSION=0.9 -DPUBLISHER=Brindlecote -DPROGRAM="$PROGRAM" -DOUTFILE="$OLD" "$ROOT/packaging/windows/tarnwick.nsi" >"$TMP/makensis.log" 2>&1 ||
  { cat "$TMP/makensis.log" >&2; exit 1; }
win "$OLD" /S || fail "the earlier setup failed"
wait_for 300 service_running || fail "the earlier version's service is not running: $(service_state)"
[ "$(reg_value "$UNINSTALL_KEY" DisplayVersion $VIEW)" = 0.9 ] || fail "the earlier version is not recorded"

# ---- this version over it -------------------------------------------------------------
win "$(winpath "$SETUP")" /S || fail "the setup failed"
ok "silent $ARCH setup over version 0.9"
wait_for 300 service_running || fail "the service is not running: $(service_state)"
for f in tarnwick.exe uninstall.exe; do [ -f "$DIR/$f" ] || fail "no $f in $PROGRAM_FILES"; done
cmp -s "$DIR/tarnwick.exe" "$PROGRAM" || fail "tarnwick.exe is not the built one"
[ -f "$SHORTCUT" ] || fail "no Start-menu shortcut"
[ "$(reg_value "$UNINSTALL_KEY" DisplayName $VIEW)" = Tarnwick ] || fail "uninstall entry: DisplayName"
[ "$(reg_value "$UNINSTALL_KEY" DisplayVersion $VIEW)" = "$(sed -n 's/^project(tarnwick VERSION \([0-9.]*\).*/\1/p' "$ROOT/CMakeLists.txt")" ] ||
  fail "uninstall entry: DisplayVersion $(reg_value "$UNINSTALL_KEY" DisplayVersion $VIEW)"
[ "$(reg_value "$UNINSTALL_KEY" Publisher $VIEW)" = Brindlecote ] || fail "uninstall entry: Publisher"
[ "$(reg_value "$UNINSTALL_KEY" UninstallString $VIEW)" = "\"$INSTDIR\\uninstall.exe\"" ] ||
  fail "uninstall entry: UninstallString $(reg_value "$UNINSTALL_KEY" UninstallString $VIEW)"
win reg query "$UNINSTALL_KEY" $OTHER_VIEW && fail "an uninstall entry in the registry view of the other bitness"
[ "$(reg_value "$RUN_KEY" Tarnwick $VIEW)" = "\"$INSTDIR\\tarnwick.exe\"" ] || fail "no autostart of the tray"
[ "$(reg_value 'HKLM\System\CurrentControlSet\Services\TarnwickService' ImagePath)" = \
  "\"$INSTDIR\\tarnwick.exe\" -svc" ] || fail "the service does not run the installed program"
[ -n "$(reg_value 'HKLM\System\CurrentControlSet\Services\TarnwickService' Description)" ] ||
  fail "the service has no description"
settings_kept "$PORT" || fail "the upgrade lost the settings"
python3 "$HERE/relay_login.py" "$PORT" && ok "a login relayed through the installed service" ||
  fail "no login through the installed service"

# ---- silent uninstall: nothing left but the settings -----------------------------------
uninstall_silently
[ -e "$SHORTCUT" ] && fail "the shortcut is left"
win reg query "$UNINSTALL_KEY" $VIEW && fail "the uninstall entry is left"
reg_value "$RUN_KEY" Tarnwick $VIEW >/dev/null && fail "the autostart entry is left"
win reg query 'HKLM\System\CurrentControlSet\Services\EventLog\Application\TarnwickService' &&
  fail "the event source is left"
settings_kept "$PORT" || fail "the uninstall removed the settings"
[ $FAILURES -eq 0 ] && ok "silent uninstall left only the settings"

# ---- without service and autostart, then uninstalled with the settings ----------------------
win "$(winpath "$SETUP")" /S /SERVICE=0 /TRAYATLOGON=0 || fail "the setup with /SERVICE=0 failed"
[ -f "$DIR/tarnwick.exe" ] || fail "/SERVICE=0: no program"
service_gone || fail "/SERVICE=0 installed the service"
reg_value "$RUN_KEY" Tarnwick $VIEW >/dev/null && fail "/TRAYATLOGON=0 set the autostart"

# A service registered by hand from another folder (a bare executable, as
# before there was a setup) is registered anew for the installed program,
# here with the firewall rule for public networks too (Wine's firewall keeps
# no rule to look at: the switch must only not stop the installation).
win "$(winpath "$PROGRAM")" /install /silent || fail "registering the service by hand"
service_gone && fail "the service was not registered by hand"
win "$(winpath "$SETUP")" /S /PUBLICNETWORKS=1 || fail "the setup over a service of another folder failed"
wait_for 300 service_running || fail "the re-registered service is not running: $(service_state)"
[ "$(reg_value 'HKLM\System\CurrentControlSet\Services\TarnwickService' ImagePath)" = \
  "\"$INSTDIR\\tarnwick.exe\" -svc" ] || fail "the service still runs the program of another folder"
settings_kept "$PORT" || fail "re-registering the service lost the settings"

uninstall_silently /REMOVESETTINGS=1
win reg query "$SETTINGS" && fail "/REMOVESETTINGS=1 kept the settings"
win reg query "$SETTINGS" /reg:32 && fail "/REMOVESETTINGS=1 kept the 32-bit view's settings"

echo "$FAILURES failure(s)"
[ $FAILURES -eq 0 ]
