#!/usr/bin/env bash
# A setup program of either build under Wine, silently: a fresh install
# (files, shortcut, autostart, uninstall entry, version resources, the
# service running and relaying a login, StandardReplies=1 set); a silent
# uninstall that has finished when it returns and keeps the settings;
# release 1.0 installed and this version over it (settings, service and
# their absent StandardReplies kept); the refusals of a setup of the other
# bitness beside it and of an earlier version over it, and that earlier
# version allowed by switch; this version over it with the service and
# the autostart unchecked (both removed); a setup over a service registered
# by hand from another folder; and an uninstall that removes the settings.
#
#   bash tests/packaging/installer_wine.sh SETUP.exe PROGRAM.exe
#
# PROGRAM.exe is the built program that the setup holds; the setups of
# release 1.0 (tests/packaging/fixtures/setup-1.0.nsi) and of an earlier
# version (this script under version 0.9) are made from it here. Its
# machine type tells which setup it is: the x64 one installs in Program
# Files and the registry's 64-bit view, the x86 one (a 32-bit program on a
# 64-bit Windows) in Program Files (x86) and the 32-bit view.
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

# Whether a file is to be removed at the next start of Windows.
removal_pending() { # windows path
  win reg query 'HKLM\System\CurrentControlSet\Control\Session Manager' /v PendingFileRenameOperations &&
    out | grep -qF "\\??\\$1"
}

# The uninstall has finished when uninstall.exe returns. Left is at most
# that program itself, which a running program cannot remove where the
# system keeps its file (Wine): it is marked for removal at the next start
# of Windows, which the test does in its place.
uninstall_silently() { # extra switches...
  win "$DIR/uninstall.exe" /S "$@" || fail "uninstall.exe /S $*: exit code $?"
  [ -e "$DIR/tarnwick.exe" ] && fail "uninstall.exe returned before the program was removed"
  service_gone || fail "uninstall.exe returned before the service was removed"
  win reg query "$UNINSTALL_KEY" $VIEW && fail "uninstall.exe returned before the uninstall entry was removed"
  if [ -e "$DIR" ]; then
    [ "$(ls -A "$DIR")" = uninstall.exe ] || fail "left in the program folder: $(ls -A "$DIR" | tr '\n' ' ')"
    removal_pending "$INSTDIR\\uninstall.exe" || fail "uninstall.exe is left and not marked for removal"
    rm -rf "$DIR"
  fi
}

# A setup made from a script under a version: release 1.0's or this one's.
make_setup() { # script version outfile
  makensis -V1 -NOCD -DARCH=$ARCH -DVERSION="$2" -DPUBLISHER=Brindlecote -DPROGRAM="$PROGRAM" -DOUTFILE="$3" "$1" \
    >"$TMP/makensis.log" 2>&1 || { cat "$TMP/makensis.log" >&2; exit 1; }
}

# A version resource naming the version and the licence's copyright.
has_version_resource() { # file
  python3 - "$1" "$(sed -n 's/^\(Copyright .*\)/\1/p' "$ROOT/LICENSE" | head -n 1)" <<'PY'
import sys
data = open(sys.argv[1], "rb").read()
for text in ("VS_VERSION_INFO", "LegalCopyright", sys.argv[2], "ProductVersion"):
    if text.encode("utf-16-le") not in data:
        sys.exit(f"no {text!r} in the version resource")
PY
}

cleanup() {
  [ -x "$DIR/uninstall.exe" ] && uninstall_silently /REMOVESETTINGS=1
  win reg delete 'HKLM\Software\Brindlecote' /f
  win reg delete 'HKLM\Software\Brindlecote' /f /reg:32
  win reg delete "$UNINSTALL_KEY" /f $OTHER_VIEW
  win reg delete 'HKLM\System\CurrentControlSet\Control\Session Manager' /v PendingFileRenameOperations /f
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

VERSION=$(sed -n 's/^project(tarnwick VERSION \([0-9.]*\).*/\1/p' "$ROOT/CMakeLists.txt")

# ---- a fresh install ----------------------------------------------------------------
win "$(winpath "$SETUP")" /S || fail "the setup failed"
ok "silent fresh $ARCH setup"
wait_for 300 service_running || fail "the service is not running: $(service_state)"
for f in tarnwick.exe uninstall.exe uninstall-core.exe README.txt LICENSE.txt; do
  [ -f "$DIR/$f" ] || fail "no $f in $PROGRAM_FILES"
done
cmp -s "$DIR/tarnwick.exe" "$PROGRAM" || fail "tarnwick.exe is not the built one"
for f in "$SETUP" "$DIR/uninstall.exe" "$DIR/uninstall-core.exe" "$DIR/tarnwick.exe"; do
  has_version_resource "$f" || fail "$(basename "$f"): no full version resource"
done
[ -f "$SHORTCUT" ] || fail "no Start-menu shortcut"
[ "$(reg_value "$UNINSTALL_KEY" DisplayName $VIEW)" = Tarnwick ] || fail "uninstall entry: DisplayName"
[ "$(reg_value "$UNINSTALL_KEY" DisplayVersion $VIEW)" = "$VERSION" ] ||
  fail "uninstall entry: DisplayVersion $(reg_value "$UNINSTALL_KEY" DisplayVersion $VIEW)"
[ "$(reg_value "$UNINSTALL_KEY" Publisher $VIEW)" = Brindlecote ] || fail "uninstall entry: Publisher"
[ "$(reg_value "$UNINSTALL_KEY" UninstallString $VIEW)" = "\"$INSTDIR\\uninstall.exe\"" ] ||
  fail "uninstall entry: UninstallString $(reg_value "$UNINSTALL_KEY" UninstallString $VIEW)"
[ "$(reg_value "$UNINSTALL_KEY" QuietUninstallString $VIEW)" = "\"$INSTDIR\\uninstall.exe\" /S" ] ||
  fail "uninstall entry: QuietUninstallString $(reg_value "$UNINSTALL_KEY" QuietUninstallString $VIEW)"
win reg query "$UNINSTALL_KEY" $OTHER_VIEW && fail "an uninstall entry in the registry view of the other bitness"
[ "$(reg_value "$RUN_KEY" Tarnwick $VIEW)" = "\"$INSTDIR\\tarnwick.exe\"" ] || fail "no autostart of the tray"
[ "$(reg_value 'HKLM\System\CurrentControlSet\Services\TarnwickService' ImagePath)" = \
  "\"$INSTDIR\\tarnwick.exe\" -svc" ] || fail "the service does not run the installed program"
[ -n "$(reg_value 'HKLM\System\CurrentControlSet\Services\TarnwickService' Description)" ] ||
  fail "the service has no description"
settings_kept "$PORT" || fail "the setup lost the settings"
# Set where both builds read their settings, the 32-bit view, beside what
# was there.
[ "$(reg_value "$SETTINGS" StandardReplies /reg:32)" = 1 ] || fail "a fresh install did not set StandardReplies=1"
python3 "$HERE/relay_login.py" "$PORT" && ok "a login relayed through the installed service" ||
  fail "no login through the installed service"

# ---- silent uninstall: finished on return, nothing left but the settings ----------------
uninstall_silently
[ -e "$SHORTCUT" ] && fail "the shortcut is left"
reg_value "$RUN_KEY" Tarnwick $VIEW >/dev/null && fail "the autostart entry is left"
win reg query 'HKLM\System\CurrentControlSet\Services\EventLog\Application\TarnwickService' &&
  fail "the event source is left"
settings_kept "$PORT" || fail "the uninstall removed the settings"
[ $FAILURES -eq 0 ] && ok "silent uninstall finished on return and left only the settings"

# ---- release 1.0, then this version over it ---------------------------------------------
# Installed with the short dialogue, which the upgrade keeps.
win reg delete "$SETTINGS" /v StandardReplies /f /reg:32 || fail "reg delete StandardReplies"
OLD=$TMP/tarnwick-1.0-$ARCH-setup.exe
make_setup "$HERE/fixtures/setup-1.0.nsi" 1.0 "$OLD"
win "$OLD" /S || fail "the 1.0 setup failed"
wait_for 300 service_running || fail "1.0's service is not running: $(service_state)"
win "$(winpath "$SETUP")" /S || fail "the setup over 1.0 failed"
wait_for 300 service_running || fail "the service is not running after the upgrade: $(service_state)"
cmp -s "$DIR/tarnwick.exe" "$PROGRAM" || fail "the upgrade did not replace tarnwick.exe"
[ -f "$DIR/uninstall-core.exe" ] || fail "the upgrade did not bring the uninstaller"
[ "$(reg_value "$UNINSTALL_KEY" DisplayVersion $VIEW)" = "$VERSION" ] || fail "the upgrade is not recorded"
settings_kept "$PORT" || fail "the upgrade lost the settings"
reg_value "$SETTINGS" StandardReplies /reg:32 >/dev/null && fail "the upgrade set StandardReplies"
[ "$(reg_value "$RUN_KEY" Tarnwick $VIEW)" = "\"$INSTDIR\\tarnwick.exe\"" ] || fail "the upgrade lost the autostart"
python3 "$HERE/relay_login.py" "$PORT" || fail "no login through the upgraded service"
[ $FAILURES -eq 0 ] && ok "silent $ARCH setup over 1.0"

# ---- refused: beside the other bitness's install, and an earlier version over this one ----
win reg add "$UNINSTALL_KEY" /v DisplayVersion /t REG_SZ /d "$VERSION" /f $OTHER_VIEW || fail "reg add other view"
win reg add "$UNINSTALL_KEY" /v InstallLocation /t REG_SZ /d 'C:\Elsewhere\Tarnwick' /f $OTHER_VIEW ||
  fail "reg add other view"
win "$(winpath "$SETUP")" /S
rc=$?
[ $rc -eq 2 ] || fail "a setup beside the other bitness's install: exit code $rc, not 2"
win reg delete "$UNINSTALL_KEY" /f $OTHER_VIEW || fail "reg delete other view"
EARLIER=$TMP/tarnwick-0.9-$ARCH-setup.exe
make_setup "$ROOT/packaging/windows/tarnwick.nsi" 0.9 "$EARLIER"
win "$EARLIER" /S
rc=$?
[ $rc -eq 2 ] || fail "an earlier version over this one: exit code $rc, not 2"
[ "$(reg_value "$UNINSTALL_KEY" DisplayVersion $VIEW)" = "$VERSION" ] || fail "a refused setup changed the version"
service_running || fail "a refused setup stopped the service: $(service_state)"
[ $FAILURES -eq 0 ] && ok "refused beside the other bitness and as a downgrade"
win "$EARLIER" /S /ALLOWDOWNGRADE || fail "/ALLOWDOWNGRADE was refused"
[ "$(reg_value "$UNINSTALL_KEY" DisplayVersion $VIEW)" = 0.9 ] || fail "/ALLOWDOWNGRADE did not install 0.9"
wait_for 300 service_running || fail "the service is not running after the downgrade: $(service_state)"

# ---- over 0.9 with the service and the autostart unchecked: both go ---------------------------
win "$(winpath "$SETUP")" /S /SERVICE=0 /TRAYATLOGON=0 || fail "the setup with /SERVICE=0 failed"
[ -f "$DIR/tarnwick.exe" ] || fail "/SERVICE=0: no program"
[ "$(reg_value "$UNINSTALL_KEY" DisplayVersion $VIEW)" = "$VERSION" ] || fail "the upgrade over 0.9 is not recorded"
wait_for 120 service_gone || fail "/SERVICE=0 over an installed service left it installed"
reg_value "$RUN_KEY" Tarnwick $VIEW >/dev/null && fail "/TRAYATLOGON=0 left the autostart"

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
reg_value "$RUN_KEY" Tarnwick $VIEW >/dev/null && fail "an upgrade without the autostart added it"

uninstall_silently /REMOVESETTINGS=1
win reg query "$SETTINGS" && fail "/REMOVESETTINGS=1 kept the settings"
win reg query "$SETTINGS" /reg:32 && fail "/REMOVESETTINGS=1 kept the 32-bit view's settings"

echo "$FAILURES failure(s)"
[ $FAILURES -eq 0 ]
