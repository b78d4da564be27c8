#!/usr/bin/env bash
# The single test command: installs the build dependencies, configures and
# builds every CMake preset and runs every test suite.
#
#   bash scripts/test.sh                        everything
#   bash scripts/test.sh linux-release win64    only these presets
#   TARNWICK_PRESETS="linux-asan" bash scripts/test.sh
#
# Presets: linux-release (also the layout check, scripts/check-format.sh,
# and the static analysis, scripts/check-tidy.sh), linux-asan and
# linux-tsan (tests run natively), win64 (tests run under Wine in a private
# temporary prefix, with a private Xvfb display),
# win32 (the i686 build and its x86 setup program; a smoke suite of the
# 32-bit program, its unit tests and the setup's install, upgrade, serve and
# uninstall test under Debian's 32-bit Wine run by qemu user emulation,
# unpacked into build/i686-wine: tests/win32/smoke.sh), fuzz
# (each fuzz target for TARNWICK_FUZZ_SECONDS, default 30). The load tests run with counts that
# show their properties in seconds; scripts/soak.sh runs them soak-sized.
# With linux-release, README's run command and package build also run as
# root on a fresh Debian 12 made by debootstrap (tests/packaging/
# fresh_debian.sh; the root and the downloaded packages are kept in
# build/fresh-debian, so later runs fetch only the package lists).
#
# While the win64 suite runs these are exported for the tests:
#   WINEPREFIX, WINEARCH, WINEDEBUG, WINEDLLOVERRIDES, DISPLAY
#   TARNWICK_WINE                the 64-bit Wine loader
#   TARNWICK_WINE_SESSION_LOG    stderr of the Wine session: event-log errors
#                                of services show up there as err:eventlog lines
# A copy of that log is kept as build/win64/wine-session.log.
#
# Optional settings:
#   TARNWICK_SKIP_DEPS=1         do not run scripts/install-deps.sh
#   TARNWICK_SKIP_FRESH=1        skip the fresh Debian 12 step
#   TARNWICK_TEST_JOBS=N         parallel tests per suite (default 2)
#   TARNWICK_CTEST_ARGS="..."    extra ctest arguments, e.g. "-R Reply"
#   TARNWICK_WINEDEBUG=...       Wine debug channels (default -all,err+eventlog)
#   TARNWICK_I686_SMOKE=0        build win32 without running its smoke suite
#   TARNWICK_I686_LANES="..."    the smoke suite's lanes (default "program unit setup")
#   TARNWICK_I686_CACHE=DIR      where the 32-bit Wine is kept (default build/i686-wine)
#
# Exit status: 0 only if every selected build and test suite passed.

# shellcheck disable=SC2317  # functions called through run_step "$@"
set -uo pipefail

ALL_PRESETS=(linux-release linux-asan linux-tsan win64 win32 fuzz)
WINE=/usr/lib/wine/wine64

usage() {
  sed -n '2,/^$/{/^#/p}' "$0" | sed 's/^# \{0,1\}//'
}

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd) || exit 2
cd "$ROOT" || exit 2

# ---- which presets -------------------------------------------------------
if [ $# -gt 0 ]; then
  SELECTED=("$@")
elif [ -n "${TARNWICK_PRESETS:-}" ]; then
  read -r -a SELECTED <<<"$TARNWICK_PRESETS"
else
  SELECTED=("${ALL_PRESETS[@]}")
fi
for p in "${SELECTED[@]}"; do
  case $p in
    -h|--help) usage; exit 0 ;;
  esac
  if [[ " ${ALL_PRESETS[*]} " != *" $p "* ]]; then
    echo "unknown preset: $p" >&2
    usage >&2
    exit 2
  fi
done

# ---- timing and results --------------------------------------------------
now_ms() { local t=${EPOCHREALTIME//[.,]/}; echo $(( t / 1000 )); }
fmt_s() { printf '%d.%d' $(( $1 / 1000 )) $(( ($1 % 1000) / 100 )); }

START_MS=$(now_ms)
SUMMARY=()
FAILED=0

record() { # name status elapsed_ms
  SUMMARY+=("$(printf '%-26s %-17s %7s s' "$1" "$2" "$(fmt_s "$3")")")
  case $2 in ok|skipped*) ;; *) FAILED=1 ;; esac
}

# run_step NAME COMMAND...: runs, times and records one step.
run_step() {
  local name=$1; shift
  local t0 rc dt
  t0=$(now_ms)
  echo
  echo "=== $name: $*"
  "$@"; rc=$?
  dt=$(( $(now_ms) - t0 ))
  if [ $rc -eq 0 ]; then
    record "$name" ok "$dt"
    echo "=== $name: ok ($(fmt_s "$dt") s)"
  elif [ $rc -eq 77 ]; then
    # The step's own SKIP line says why.
    record "$name" "skipped (77)" "$dt"
    echo "=== $name: skipped ($(fmt_s "$dt") s)"
    rc=0
  else
    record "$name" "FAILED (exit $rc)" "$dt"
    echo "=== $name: FAILED with exit code $rc ($(fmt_s "$dt") s)"
  fi
  return $rc
}

print_summary() {
  echo
  echo "=== summary"
  local line
  for line in "${SUMMARY[@]}"; do echo "  $line"; done
  local total=$(( $(now_ms) - START_MS ))
  if [ "$FAILED" -eq 0 ]; then
    echo "=== ALL PASSED in $(fmt_s "$total") s"
  else
    echo "=== FAILED (total $(fmt_s "$total") s)"
  fi
}

# ---- Wine session and Xvfb (win64 tests) ----------------------------------
WINE_TMP=""
WINE_PREFIX_DIR=""
WINE_SERVER_USED=0
XVFB_PID=""

log_tail() { # file: show the end of a log after a failure
  [ -s "$1" ] && { echo "--- last lines of $1:"; tail -n 30 "$1"; }
}

start_xvfb() {
  local n lockpid
  for n in $(seq 99 160); do
    if [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ]; then continue; fi
    Xvfb ":$n" -screen 0 1024x768x24 -nolisten tcp \
      </dev/null >"$WINE_TMP/xvfb.log" 2>&1 &
    XVFB_PID=$!
    for _ in $(seq 200); do           # up to about 10 s
      kill -0 "$XVFB_PID" 2>/dev/null || break
      if DISPLAY=":$n" xdpyinfo >/dev/null 2>&1; then
        # Make sure the server answering is ours, not a racing one.
        lockpid=""
        read -r lockpid <"/tmp/.X$n-lock" 2>/dev/null
        if [ "$lockpid" = "$XVFB_PID" ]; then
          export DISPLAY=":$n"
          echo "Xvfb: display $DISPLAY, pid $XVFB_PID"
          return 0
        fi
        break
      fi
      sleep 0.05
    done
    kill "$XVFB_PID" 2>/dev/null
    wait "$XVFB_PID" 2>/dev/null
    XVFB_PID=""
  done
  echo "Xvfb: could not start a server" >&2
  log_tail "$WINE_TMP/xvfb.log"
  return 1
}

# Creates a private prefix, starts Xvfb and boots one persistent Wine session
# whose stderr goes to a file (a pipe there would keep ctest waiting forever).
wine_start() {
  WINE_TMP=$(mktemp -d "${TMPDIR:-/tmp}/tarnwick-wine.XXXXXX") || return 1
  WINE_PREFIX_DIR=$WINE_TMP/prefix
  export WINEARCH=win64
  export WINEPREFIX=$WINE_PREFIX_DIR
  export WINEDEBUG=${TARNWICK_WINEDEBUG:--all,err+eventlog}
  export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
  export TARNWICK_WINE=$WINE
  export TARNWICK_WINE_SESSION_LOG=$WINE_TMP/session.log
  : >"$TARNWICK_WINE_SESSION_LOG"
  echo "prefix $WINEPREFIX, session log $TARNWICK_WINE_SESSION_LOG"

  start_xvfb || return 1

  local t0 rc
  t0=$(now_ms)
  WINE_SERVER_USED=1
  timeout --foreground 180 "$WINE" wineboot -i \
    </dev/null >"$WINE_TMP/wineboot.log" 2>&1
  rc=$?
  if [ "$rc" -ne 0 ]; then
    echo "wineboot -i failed with exit code $rc" >&2
    log_tail "$WINE_TMP/wineboot.log"
    return 1
  fi
  echo "prefix created in $(fmt_s $(( $(now_ms) - t0 ))) s"
  # Wait until the server of the prefix creation has gone, then start a
  # persistent one and boot the session with stderr to the session log.
  timeout --foreground 60 wineserver -w </dev/null >>"$WINE_TMP/wineboot.log" 2>&1 ||
    { echo "wineserver -w did not return" >&2; return 1; }
  wineserver -p </dev/null >>"$WINE_TMP/wineboot.log" 2>&1
  rc=$?
  if [ "$rc" -ne 0 ] && [ "$rc" -ne 2 ]; then
    echo "wineserver -p failed with exit code $rc" >&2
    return 1
  fi
  timeout --foreground 120 "$WINE" wineboot \
    </dev/null >/dev/null 2>>"$TARNWICK_WINE_SESSION_LOG"
  rc=$?
  if [ "$rc" -ne 0 ]; then
    echo "booting the Wine session failed with exit code $rc" >&2
    log_tail "$TARNWICK_WINE_SESSION_LOG"
    return 1
  fi
  # A crashing test program must fail at once with a backtrace on its
  # stderr; with a display, Wine's crash dialog would wait for a click.
  (cd "$WINE_TMP" && "$WINE" reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f \
    </dev/null >>"$WINE_TMP/wineboot.log" 2>&1) ||
    { echo "could not turn off the Wine crash dialog" >&2; return 1; }
}

# Stops the Wine session and Xvfb and removes the prefix. Idempotent; also
# run from the exit trap (failure, interrupt).
wine_stop() {
  if [ "$WINE_SERVER_USED" = 1 ] && [ -n "$WINE_PREFIX_DIR" ]; then
    WINEPREFIX=$WINE_PREFIX_DIR timeout 30 wineserver -k </dev/null >/dev/null 2>&1
    WINEPREFIX=$WINE_PREFIX_DIR timeout 30 wineserver -w </dev/null >/dev/null 2>&1
    WINE_SERVER_USED=0
  fi
  if [ -n "$XVFB_PID" ]; then
    kill "$XVFB_PID" 2>/dev/null
    wait "$XVFB_PID" 2>/dev/null
    XVFB_PID=""
  fi
  if [ -n "$WINE_TMP" ] && [ -d "$WINE_TMP" ]; then
    if [ -d build/win64 ] && [ -f "$WINE_TMP/session.log" ]; then
      cp "$WINE_TMP/session.log" build/win64/wine-session.log 2>/dev/null
    fi
    # The prefix's server directory /tmp/wine-XXXXXX (holding
    # server-<dev>-<inode>) is named in the prefix's file "wineserver".
    local srv=""
    [ -f "$WINE_PREFIX_DIR/wineserver" ] && read -r srv <"$WINE_PREFIX_DIR/wineserver"
    srv=${srv#/tmp/}
    if [[ $srv =~ ^wine-[A-Za-z0-9]+$ ]] && [ -d "/tmp/$srv" ]; then
      rm -rf "/tmp/$srv"
    fi
    rm -rf "$WINE_TMP"
  fi
  WINE_TMP=""
  WINE_PREFIX_DIR=""
  unset WINEPREFIX TARNWICK_WINE_SESSION_LOG
  return 0
}

on_exit() {
  local rc=$?
  trap - EXIT INT TERM HUP
  if [ -n "$WINE_TMP" ] || [ -n "$XVFB_PID" ]; then
    echo "=== cleaning up the Wine session"
    wine_stop
  fi
  exit "$rc"
}
trap on_exit EXIT
on_signal() { # signal-name exit-code
  trap - INT TERM HUP
  echo
  echo "=== stopped by SIG$1"
  record "(stopped by SIG$1)" STOPPED 0
  print_summary
  exit "$2"
}
trap 'on_signal INT 130' INT
trap 'on_signal TERM 143' TERM
trap 'on_signal HUP 129' HUP

# ---- steps -----------------------------------------------------------------
CTEST_JOBS=${TARNWICK_TEST_JOBS:-2}
read -r -a EXTRA_CTEST_ARGS <<<"${TARNWICK_CTEST_ARGS:-}"

run_ctest() { # preset
  ctest --test-dir "build/$1" --output-on-failure --no-tests=error \
    --timeout 300 -j "$CTEST_JOBS" "${EXTRA_CTEST_ARGS[@]}"
}

# Under Wine a test process now and then dies in Wine itself as it starts
# (failed in 0.00 s, no output) or as it exits (after its body passed):
# about one process in several hundred on a loaded machine, reproduced with
# a program of twenty lines and no code of ours. The same tests run
# natively in three builds without a retry. Here a few failed tests run
# once more, one at a time, and are named; the step passes only if every
# one passes then. More than a few failures are not retried.
WINE_RETRY_MOST=3
run_ctest_wine() { # preset
  run_ctest "$1" && return 0
  local failed="build/$1/Testing/Temporary/LastTestsFailed.log"
  [ -s "$failed" ] || return 1
  local count
  count=$(wc -l <"$failed")
  if [ "$count" -gt "$WINE_RETRY_MOST" ]; then
    echo "$count tests failed under Wine: not retried"
    return 1
  fi
  echo "retrying under Wine, one at a time: $(cut -d: -f2 "$failed" | tr '\n' ' ')"
  ctest --test-dir "build/$1" --output-on-failure --rerun-failed --timeout 300 -j 1
}

run_ctest_asan() {
  ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:halt_on_error=1:detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1:print_stacktrace=1} \
  UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:abort_on_error=1:print_stacktrace=1} \
    run_ctest linux-asan
}

run_ctest_tsan() {
  TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1} \
    run_ctest linux-tsan
}

build_preset() { # preset -> 0 when built
  run_step "$1 configure" cmake --preset "$1" || return 1
  run_step "$1 build" cmake --build --preset "$1"
}

if [ "${TARNWICK_SKIP_DEPS:-0}" = 1 ]; then
  record deps "skipped" 0
else
  run_step deps bash scripts/install-deps.sh
fi

echo
echo "presets: ${SELECTED[*]}"
echo "tools: $(cmake --version | head -n 1); ninja $(ninja --version 2>/dev/null)"

for p in "${ALL_PRESETS[@]}"; do
  case " ${SELECTED[*]} " in *" $p "*) ;; *) continue ;; esac
  case $p in
    linux-release)
      # The layout of every C++ file (.clang-format); needs no build.
      run_step "format" bash scripts/check-format.sh
      if build_preset "$p"; then
        # Static analysis (.clang-tidy) over the build's compilation database.
        run_step "static analysis (clang-tidy)" bash scripts/check-tidy.sh "build/$p"
        run_step "$p tests" run_ctest "$p"
        # A real news server and a real client, through the built program.
        run_step "end to end (inn2; Net::NNTP, nntplib, tin)" bash tests/e2e/inn_login.sh "build/$p"
        # The Debian package: built, checked, installed, run, purged.
        run_step "debian package" bash tests/packaging/deb_test.sh "build/$p"
        # The package under a real systemd, booted in a container (systemd-nspawn).
        run_step "systemd (container)" bash tests/packaging/systemd_test.sh "build/$p"
        # README's commands as root on a fresh Debian 12 (debootstrap, chroot).
        if [ "${TARNWICK_SKIP_FRESH:-0}" = 1 ]; then
          record "fresh Debian 12" "skipped" 0
        else
          run_step "fresh Debian 12" bash tests/packaging/fresh_debian.sh
        fi
        # The same news server with TLS, implicit and by STARTTLS.
        run_step "end to end over TLS (inn2 nnrpd; nntplib)" bash tests/e2e/inn_tls.sh "build/$p"
        # Two proxies behind haproxy (PROXY protocol), one of them drained.
        run_step "behind a load balancer (haproxy, inn2)" bash tests/e2e/haproxy_balance.sh "build/$p"
        # TLS from the newsreaders, checking the proxy's certificate.
        run_step "end to end, newsreaders over TLS (inn2; nntplib, Net::NNTP, tin, neomutt, slrn)" \
          bash tests/e2e/inn_client_tls.sh "build/$p"
      else
        record "$p tests" "not run" 0
      fi
      ;;
    linux-asan)
      if build_preset "$p"; then run_step "$p tests" run_ctest_asan
      else record "$p tests" "not run" 0; fi
      ;;
    linux-tsan)
      if build_preset "$p"; then run_step "$p tests" run_ctest_tsan
      else record "$p tests" "not run" 0; fi
      ;;
    win64)
      # The session is up before the build, so nothing in the build that
      # runs a Windows program can boot a session with a pipe as stderr.
      if run_step "wine session start" wine_start; then wine_ok=1; else wine_ok=0; fi
      if build_preset "$p" && [ $wine_ok = 1 ]; then
        run_step "$p tests (Wine)" run_ctest_wine "$p"
        # The setup program: installed, upgraded, serving, uninstalled. The
        # newest, as a build folder may still hold an earlier version's.
        if run_step "$p setup program" cmake --build --preset "$p" --target installer; then
          run_step "$p setup under Wine" bash tests/packaging/installer_wine.sh \
            "$(ls -t build/$p/packaging/tarnwick-*-x64-setup.exe | head -n 1)" "build/$p/control/tarnwick.exe"
        fi
        # INN's nnrpd over TLS, implicit and by STARTTLS, through the
        # Windows service and Schannel.
        run_step "$p end to end over TLS (inn2 nnrpd; Wine)" bash tests/e2e/inn_tls.sh "build/$p"
      else
        record "$p tests (Wine)" "not run" 0
      fi
      run_step "wine session stop" wine_stop
      ;;
    win32)
      if ! build_preset "$p"; then
        record "$p smoke (qemu, Wine i386)" "not run" 0
      else
        # The setup lane needs the setup program; without it the other lanes still run.
        lanes=${TARNWICK_I686_LANES:-program unit setup}
        run_step "$p setup program" cmake --build --preset "$p" --target installer ||
          lanes=$(echo " $lanes " | sed 's/ setup / /')
        if [ "${TARNWICK_I686_SMOKE:-1}" = 0 ]; then
          record "$p smoke (qemu, Wine i386)" "skipped" 0
        else
          run_step "$p smoke (qemu, Wine i386)" env TARNWICK_I686_LANES="$lanes" \
            bash tests/win32/smoke.sh "build/$p"
        fi
      fi
      ;;
    fuzz)
      # Each fuzz target for a short, bounded time (longer: scripts/fuzz.sh 600).
      run_step "fuzz" bash scripts/fuzz.sh "${TARNWICK_FUZZ_SECONDS:-30}"
      ;;
  esac
done

print_summary
exit "$FAILED"
