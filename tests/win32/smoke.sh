#!/usr/bin/env bash
# The i686 build run for real, under Debian's 32-bit Wine executed by qemu
# user emulation (scripts/wine-i686.sh; nothing is installed). Every 32-bit
# process start costs seconds there and the programs run several times
# slower than native, so the work is cut into few process starts, in three
# lanes side by side:
#
#   program lane: /install /silent, the service configuration and where the
#     settings landed; the 64-bit Service Control Manager starts the 32-bit
#     service, one newsreader logs in through it to a news server fixture;
#     stop; /uninstall /silent and what it leaves.
#   unit lane: the i686 test programs, each in one process start, without
#     the load tests (their time bounds do not hold under emulation on a
#     busy machine) and without the service tests of control_tests (they use
#     the program's service name, which the program lane has in use).
#   setup lane: the x86 setup program (packaging/tarnwick-*-x86-setup.exe of
#     the build) in a session of its own, by the x64 setup's test
#     (tests/packaging/installer_wine.sh): over an earlier version, the
#     service relaying a login, the silent uninstall, the switches.
#
# Usage: bash tests/win32/smoke.sh [BUILD_DIR]      (default build/win32)
# TARNWICK_I686_LANES="program unit setup" (the default) or some of them;
# TARNWICK_I686_CACHE as in scripts/wine-i686.sh. Exit status 0 when all passed.
# shellcheck disable=SC2317  # cleanup runs from the exit trap
set -uo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd) || exit 2
BUILD=$(cd "${1:-$ROOT/build/win32}" && pwd) || exit 2
export TARNWICK_I686_CACHE=${TARNWICK_I686_CACHE:-$ROOT/build/i686-wine}
W=(bash "$ROOT/scripts/wine-i686.sh")
EXE=$BUILD/control/tarnwick.exe
SERVICE=TarnwickService
SETTINGS='HKLM\Software\Brindlecote\Tarnwick\Settings'
SERVICE_KEY="HKLM\\System\\CurrentControlSet\\Services\\$SERVICE"
EVENT_SOURCES='HKLM\System\CurrentControlSet\Services\Eventlog\Application'

# The unit lane: test program and gtest filter.
UNIT_RUNS=(
  "tests/base_tests.exe|*"
  "tests/net_tests.exe|*"
  "tests/engine/engine_tests.exe|*-Faults.*"
  "tests/control/control_tests.exe|*-ServiceTest.*"
)

T0=$SECONDS
FAILED=0
FAILURES=0
say() { printf 'i686 smoke [%4d s] %s\n' $((SECONDS - T0)) "$*"; }
fail() { say "FAILED: $*"; FAILED=1; FAILURES=$((FAILURES + 1)); }

LANES=" ${TARNWICK_I686_LANES:-program unit setup} "
[[ $LANES == *" unit "* ]] || UNIT_RUNS=()
for f in "$EXE" "${UNIT_RUNS[@]%%|*}"; do
  [ -f "$f" ] || [ -f "$BUILD/$f" ] || { echo "missing $f: build the win32 preset first" >&2; exit 2; }
done
SETUP=""
if [[ $LANES == *" setup "* ]]; then
  # The newest: a build folder may still hold the setup of an earlier version.
  SETUP=$(ls -t "$BUILD"/packaging/tarnwick-*-x86-setup.exe 2>/dev/null | head -n 1)
  [ -f "$SETUP" ] || { echo "no x86 setup program: build the win32 preset's installer target first" >&2; exit 2; }
fi

"${W[@]}" prepare || exit 1
say "32-bit Wine ready"

WORK=$(mktemp -d "$TARNWICK_I686_CACHE/run.XXXXXX") || exit 1
export WINEPREFIX=$WORK/prefix
export TARNWICK_I686_SESSION_LOG=$WORK/session.log
# The setup lane's own session, so its service is not the program lane's.
SETUP_PREFIX=$WORK/setup-prefix
UNIT_PID=""
SETUP_PID=""
# end_session PREFIX: ends the session's processes and removes its server
# folder, named in the prefix's file "wineserver" (/tmp/wine-XXXXXX).
end_session() {
  local srv=""
  [ -d "$1" ] || return 0
  WINEPREFIX=$1 "${W[@]}" stop
  [ -f "$1/wineserver" ] && read -r srv <"$1/wineserver"
  srv=${srv#/tmp/}
  [[ $srv =~ ^wine-[A-Za-z0-9]+$ ]] && rm -rf "/tmp/$srv"
  return 0
}
cleanup() {
  local f p
  for p in "$UNIT_PID" "$SETUP_PID"; do
    [ -n "$p" ] && kill "$p" 2>/dev/null && wait "$p" 2>/dev/null
  done
  for f in "$WORK"/runs/*; do [ -e "$f" ] && kill -TERM "${f##*/}" 2>/dev/null; done
  end_session "$WINEPREFIX"
  end_session "$SETUP_PREFIX"
  if [ "$FAILED" = 0 ]; then rm -rf "$WORK"; else say "logs kept in $WORK"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

mkdir -p "$WORK/runs"
"${W[@]}" prefix "$WINEPREFIX" || exit 1
"${W[@]}" boot || { fail "the Wine session did not boot"; exit 1; }
mkdir -p "$WINEPREFIX/drive_c/Tarnwick"
cp "$EXE" "$WINEPREFIX/drive_c/Tarnwick/tarnwick.exe"
PROGRAM='C:\Tarnwick\tarnwick.exe'
say "session booted"

# ---- running Wine, reading the registry ------------------------------------
# Every Wine process writes to files, never to a pipe (a pipe inherited by
# the session's processes would never see its end).
# Started in the background and waited for, so a signal's trap runs at once;
# the cleanup ends the runs still going (a 32-bit process that has not yet
# reached the wineserver is not ended by it).
tracked() { # log seconds command...
  local log=$1 secs=$2 pid rc; shift 2
  timeout "$secs" "$@" </dev/null >"$log" 2>&1 &
  pid=$!
  : >"$WORK/runs/$pid"
  wait $pid; rc=$?
  rm -f "$WORK/runs/$pid"
  return $rc
}
run32() { # log seconds program args...
  local log=$1 secs=$2; shift 2
  tracked "$log" "$secs" "${W[@]}" run32 "$@"
}
reg64() { # out args...: reg.exe of the 64-bit side
  local out=$1; shift
  timeout 120 "${W[@]}" run64 reg "$@" </dev/null >"$out" 2>>"$WORK/wine.err"
}
sc() { timeout 120 "${W[@]}" run64 sc "$@" </dev/null >"$WORK/sc.out" 2>>"$WORK/wine.err"; }

# expect_value KEY NAME TEXT [/reg:32]: the value's type and data as reg.exe prints them.
expect_value() {
  local key=$1 name=$2 want=$3 got
  if ! reg64 "$WORK/reg.out" query "$key" /v "$name" ${4:+"$4"}; then
    fail "$key${4:+ ($4)}: no value $name"
    return
  fi
  got=$(tr -d '\r' <"$WORK/reg.out" | sed -n "s/^ *$name *//p" | sed 's/ \{4\}/ /')
  [ "$got" = "$want" ] || fail "$key${4:+ ($4)}\\$name is '$got', expected '$want'"
}
expect_key() { # present|absent KEY [/reg:32|/reg:64]
  local state=absent
  reg64 "$WORK/reg.out" query "$2" ${3:+"$3"} && state=present
  [ "$state" = "$1" ] || fail "$2${3:+ ($3)} is $state, expected $1"
}

service_state() { sc query "$SERVICE" && sed -n 's/.*STATE *: *[0-9]* *\([A-Z_]*\).*/\1/p' "$WORK/sc.out"; }

wait_state() { # state seconds
  local deadline=$((SECONDS + $2)) s
  while [ $SECONDS -lt $deadline ]; do
    s=$(service_state)
    [ "$s" = "$1" ] && return 0
    sleep 1
  done
  fail "the service is '$s' after $2 s, expected $1"
  return 1
}

# ---- unit lane -----------------------------------------------------------
unit_lane() {
  local entry exe filter name rc failed=0
  for entry in "${UNIT_RUNS[@]}"; do
    exe=${entry%%|*} filter=${entry#*|} name=$(basename "$exe" .exe)
    run32 "$WORK/$name.log" 2400 "$BUILD/$exe" "--gtest_filter=$filter"
    rc=$?
    if [ $rc -eq 0 ] && grep -q '^\[  PASSED  \]' "$WORK/$name.log"; then
      say "$name: $(grep -o '^\[  PASSED  \] [0-9]* tests\?' "$WORK/$name.log" | cut -c14-) passed"
    else
      failed=1
      say "FAILED: $name (exit $rc)"
      grep -E '^\[  FAILED  \]|Failure|signal' "$WORK/$name.log" | head -n 20
      tail -n 5 "$WORK/$name.log"
    fi
  done
  return $failed
}
if [ ${#UNIT_RUNS[@]} -gt 0 ]; then
  unit_lane &
  UNIT_PID=$!
fi

# ---- setup lane ------------------------------------------------------------
# The x64 setup's test, run with the 64-bit loader of the emulation (it
# starts the 32-bit setup, uninstaller and program through the 32-bit one).
setup_lane() {
  local rc
  if ! "${W[@]}" prefix "$SETUP_PREFIX" ||
     ! WINEPREFIX=$SETUP_PREFIX TARNWICK_I686_SESSION_LOG=$WORK/setup-session.log "${W[@]}" boot; then
    say "FAILED: the setup lane's Wine session did not boot"
    return 1
  fi
  say "setup lane: session booted"
  # Its temporary files in the work folder, so that they go with it even
  # when a signal ends the test half-way.
  mkdir -p "$WORK/setup-tmp"
  tracked "$WORK/setup.log" 1800 env WINEPREFIX="$SETUP_PREFIX" TARNWICK_WINE="$("${W[@]}" loader)" \
    WINEDEBUG=-all TMPDIR="$WORK/setup-tmp" bash "$ROOT/tests/packaging/installer_wine.sh" "$SETUP" "$EXE"
  rc=$?
  sed -n 's/^\(ok\|FAIL\): /setup lane: \1: /p' "$WORK/setup.log" | while read -r l; do say "$l"; done
  [ $rc -eq 0 ] || { say "FAILED: the x86 setup (exit $rc), log $WORK/setup.log"; tail -n 40 "$WORK/setup.log"; }
  return $rc
}
if [ -n "$SETUP" ]; then
  setup_lane &
  SETUP_PID=$!
fi

# ---- program lane --------------------------------------------------------
PORT=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
# Settings given to the 32-bit view before the install: its port (the
# install starts the proxy in the installing process) and the news server
# fixture on this machine as an allowed target.
if ! reg64 "$WORK/reg.out" add "$SETTINGS" /v ListenPort /t REG_SZ /d "$PORT" /f /reg:32 ||
   ! reg64 "$WORK/reg.out" add "$SETTINGS" /v TargetAllowList /t REG_SZ /d 127.0.0.1 /f /reg:32; then
  fail "could not preset the settings"
fi

program_lane() {
  local failures=$FAILURES
  if ! run32 "$WORK/install.log" 2400 "$PROGRAM" /install /silent; then
    fail "/install /silent exited with $?"; cat "$WORK/install.log"; return
  fi
  say "/install /silent done"
  expect_value "$SERVICE_KEY" ImagePath "REG_SZ \"$PROGRAM\" -svc"  # Wine stores it as REG_SZ
  expect_value "$SERVICE_KEY" DisplayName "REG_SZ Tarnwick Service"
  expect_value "$SERVICE_KEY" Type "REG_DWORD 0x10"
  expect_value "$SERVICE_KEY" Start "REG_DWORD 0x2"
  expect_value "$SERVICE_KEY" ErrorControl "REG_DWORD 0x1"
  expect_value "$SERVICE_KEY" ObjectName "REG_SZ LocalSystem"
  expect_value "$SERVICE_KEY" WOW64 "REG_DWORD 0x1"
  # The description the installing program gives the service (Wine keeps it
  # in the service key; it accepts recovery actions without storing them).
  expect_value "$SERVICE_KEY" Description \
    "REG_SZ Lets newsreaders log in to any news server through this machine: the login names the server (user#host[:port]), and the proxy relays the session to it."
  expect_value "$EVENT_SOURCES\\$SERVICE" EventMessageFile "REG_EXPAND_SZ $PROGRAM"
  expect_value "$EVENT_SOURCES\\tarnwick.exe" EventMessageFile "REG_EXPAND_SZ $PROGRAM"
  # The settings stay where the 32-bit program keeps them, and nothing is
  # in the 64-bit view; the installing process changed no setting, so it
  # wrote none of the store's values.
  expect_value "$SETTINGS" ListenPort "REG_SZ $PORT" /reg:32
  for name in UserHostSeparator FormVersion; do
    reg64 "$WORK/reg.out" query "$SETTINGS" /v "$name" /reg:32 && fail "$SETTINGS (/reg:32): $name written by /install"
  done
  expect_key absent 'HKLM\Software\Brindlecote' /reg:64
  [ "$FAILURES" = "$failures" ] && say "service configuration and settings location checked"

  # The 64-bit Service Control Manager starts the 32-bit service; it reads
  # its port from the 32-bit view and serves one login.
  if sc start "$SERVICE" && wait_state RUNNING 2400; then
    say "service running"
    if python3 - "$PORT" <<'PY'; then
import socket, sys, time

def line(sock):
    data = b""
    while not data.endswith(b"\r\n"):
        chunk = sock.recv(1)
        if not chunk:
            raise EOFError("connection closed after %r" % data)
        data += chunk
    return data.decode()

def expect(sock, want):
    got = line(sock)
    if got != want:
        raise AssertionError("got %r, expected %r" % (got, want))

news = socket.socket()
news.bind(("127.0.0.1", 0))
news.listen(1)
news.settimeout(600)
deadline = time.monotonic() + 300
while True:
    try:
        reader = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=600)
        break
    except OSError:
        if time.monotonic() > deadline:
            raise
        time.sleep(0.5)
expect(reader, "200 +OK Tarnwick ready\r\n")
reader.sendall(b"AUTHINFO USER alice#127.0.0.1:%d\r\n" % news.getsockname()[1])
server, _ = news.accept()
server.settimeout(600)
server.sendall(b"200 news.example ready\r\n")
expect(server, "AUTHINFO USER alice\r\n")
server.sendall(b"381 PASS required\r\n")
expect(reader, "381 PASS required\r\n")
reader.sendall(b"AUTHINFO PASS secret\r\n")
expect(server, "AUTHINFO PASS secret\r\n")
server.sendall(b"281 Ok\r\n")
expect(reader, "281 Ok\r\n")
reader.sendall(b"GROUP misc.test\r\n")
expect(server, "GROUP misc.test\r\n")
server.sendall(b"211 3 1 3 misc.test\r\n")
expect(reader, "211 3 1 3 misc.test\r\n")
PY
      say "one session relayed through the 32-bit service"
    else
      fail "the session through the service failed"
    fi
  else
    fail "the service did not start"
  fi
  sc stop "$SERVICE"
  wait_state STOPPED 600 && say "service stopped"

  if ! run32 "$WORK/uninstall.log" 2400 "$PROGRAM" /uninstall /silent; then
    fail "/uninstall /silent exited with $?"; cat "$WORK/uninstall.log"; return
  fi
  say "/uninstall /silent done"
  expect_key absent "$SERVICE_KEY"
  expect_key absent "$EVENT_SOURCES\\$SERVICE"
  expect_key absent "$EVENT_SOURCES\\tarnwick.exe"
  expect_value "$SETTINGS" ListenPort "REG_SZ $PORT" /reg:32
}
[[ $LANES == *" program "* ]] && program_lane

if [ -n "$UNIT_PID" ]; then
  wait "$UNIT_PID" || FAILED=1
  UNIT_PID=""
fi
if [ -n "$SETUP_PID" ]; then
  wait "$SETUP_PID" || FAILED=1
  SETUP_PID=""
fi
if [ "$FAILED" = 0 ]; then say "all passed"; else say "FAILED"; fi
exit "$FAILED"
