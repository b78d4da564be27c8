#!/usr/bin/env bash
# The Debian package, end to end: built by CPack from a built tree, checked
# with lintian and systemd-analyze, installed with dpkg, its program run as
# the unit starts it (its user, its environment, its capability, its command
# line; systemd itself need not run), a login relayed through it, a reload
# and a stop by signal, and then purged, leaving nothing behind.
#
#   bash tests/packaging/deb_test.sh BUILD_DIR
#
# Installing needs root and a machine where the package is not installed; as
# another user only the build and the checks of the package file run. The
# machine is put back as it was (dpkg --purge) however the test ends.
set -uo pipefail

BUILD=${1:?usage: deb_test.sh BUILD_DIR}
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
TMP=$(mktemp -d "${TMPDIR:-/tmp}/tarnwick-deb.XXXXXX") || exit 2
PROXY_PID=""
INSTALLED=0
FAILURES=0

fail() { echo "FAIL: $*" >&2; FAILURES=$((FAILURES + 1)); }

# dpkg, waiting up to two minutes while another package manager holds the lock.
run_dpkg() { # log dpkg-arguments...
  local log=$1; shift
  local deadline=$((SECONDS + 120))
  until dpkg "$@" >"$log" 2>&1; do
    grep -q 'locked by another process' "$log" && [ $SECONDS -lt $deadline ] || return 1
    sleep 1
  done
}
ok() { echo "ok: $*"; }

cleanup() {
  if [ -n "$PROXY_PID" ] && kill -0 "$PROXY_PID" 2>/dev/null; then
    kill "$PROXY_PID" 2>/dev/null
    wait "$PROXY_PID" 2>/dev/null
  fi
  if [ "$INSTALLED" = 1 ]; then
    run_dpkg "$TMP/purge.log" --purge tarnwick || cat "$TMP/purge.log" >&2
  fi
  rm -rf "$TMP"
}
trap cleanup EXIT

# Waits up to the seconds given for a command to succeed.
wait_for() { # seconds command...
  local deadline=$((SECONDS + $1)); shift
  until "$@"; do
    [ $SECONDS -ge $deadline ] && return 1
    sleep 0.1
  done
}

# ---- build and check the package file -------------------------------------------
(cd "$BUILD" && cpack -G DEB) >"$TMP/cpack.log" 2>&1 || { cat "$TMP/cpack.log" >&2; exit 1; }
DEB=$(ls "$BUILD"/packaging/tarnwick_*.deb 2>/dev/null | head -n 1)
[ -n "$DEB" ] || { echo "no package was made" >&2; cat "$TMP/cpack.log" >&2; exit 1; }
ok "built $(basename "$DEB")"

dpkg-deb -c "$DEB" | awk '{print $1, $2, $6}' >"$TMP/contents"
for path in ./usr/bin/tarnwick ./usr/bin/tarnwick-reg ./lib/systemd/system/tarnwick.service \
            ./usr/share/man/man8/tarnwick.8.gz ./usr/share/man/man8/tarnwick-reg.8.gz \
            ./usr/share/doc/tarnwick/copyright ./usr/share/doc/tarnwick/changelog.gz; do
  grep -q " $path\$" "$TMP/contents" || fail "the package lacks $path"
done
if grep -v ' root/root ' "$TMP/contents" | grep -q .; then fail "files not owned by root"; fi

if command -v lintian >/dev/null; then
  if lintian --fail-on error,warning "$DEB" >"$TMP/lintian.log" 2>&1; then
    ok "lintian: $(wc -l <"$TMP/lintian.log") notes, no error or warning"
  else
    cat "$TMP/lintian.log" >&2
    fail "lintian"
  fi
else
  fail "lintian is not installed"
fi

# The install rules on their own, to another prefix: the unit names the
# program there.
DESTDIR="$TMP/stage" cmake --install "$BUILD" --prefix /opt/tw >"$TMP/install.log" 2>&1 ||
  { cat "$TMP/install.log" >&2; fail "cmake --install"; }
grep -qx 'ExecStart=/opt/tw/bin/tarnwick' "$TMP/stage/opt/tw/lib/systemd/system/tarnwick.service" 2>/dev/null ||
  fail "cmake --install --prefix /opt/tw: the unit does not start /opt/tw/bin/tarnwick"
[ -x "$TMP/stage/opt/tw/bin/tarnwick-reg" ] || fail "cmake --install: no tarnwick-reg"

if [ "$(id -u)" -ne 0 ]; then
  echo "not root: the package is not installed"
  [ $FAILURES -eq 0 ]; exit
fi
if dpkg-query -W -f='${db:Status-Status}' tarnwick 2>/dev/null | grep -q installed ||
   getent passwd tarnwick >/dev/null || [ -e /var/lib/tarnwick ]; then
  # (a package, its user, or settings of a proxy run as root)
  echo "SKIPPED installing: this machine has a tarnwick installation or settings already; not touching them"
  [ $FAILURES -eq 0 ]; exit
fi

# ---- install -----------------------------------------------------------------------
INSTALLED=1
run_dpkg "$TMP/dpkg.log" -i "$DEB" || { cat "$TMP/dpkg.log" >&2; fail "dpkg -i"; exit 1; }
ok "dpkg -i"
UNIT=/lib/systemd/system/tarnwick.service
getent passwd tarnwick >/dev/null || fail "no user tarnwick"
[ "$(stat -c %U /var/lib/tarnwick/registry 2>/dev/null)" = tarnwick ] ||
  fail "the settings folder is not the service user's"
if command -v man >/dev/null; then
  man -l /usr/share/man/man8/tarnwick.8.gz >/dev/null 2>&1 || fail "man tarnwick"
fi
/usr/bin/tarnwick-reg /? | grep -q '^Usage:' || fail "tarnwick-reg /?"

# systemd-analyze verify reads the unit without a running systemd; it also
# opens the manual pages the unit names, where man is installed.
VERIFY=(systemd-analyze verify)
command -v man >/dev/null || VERIFY+=(--man=no)
if "${VERIFY[@]}" "$UNIT" >"$TMP/verify.log" 2>&1; then
  ok "systemd-analyze verify"
else
  cat "$TMP/verify.log" >&2
  fail "systemd-analyze verify"
fi

# ---- run it as the unit would -------------------------------------------------------
unit_value() { sed -n "s/^$1=//p" "$UNIT" | head -n 1; }
EXEC_START=$(unit_value ExecStart)
ENVIRONMENT=$(unit_value Environment)
USER_NAME=$(unit_value User)
CAPS=$(unit_value AmbientCapabilities)
[ "$CAPS" = CAP_NET_BIND_SERVICE ] || fail "ambient capabilities: $CAPS"
[ "$(unit_value CapabilityBoundingSet)" = CAP_NET_BIND_SERVICE ] || fail "capability bounding set"
grep -qx 'ExecReload=/bin/kill -HUP $MAINPID' "$UNIT" || fail "ExecReload"
grep -qx 'Restart=on-failure' "$UNIT" || fail "Restart"

PORT=$(python3 "$HERE/free_port.py" low) || { fail "no free port below 1024"; exit 1; }
K='HKLM\Software\Brindlecote\Tarnwick\Settings'
as_user() { setpriv --reuid="$USER_NAME" --regid="$USER_NAME" --init-groups "$@"; }
as_user env "$ENVIRONMENT" /usr/bin/tarnwick-reg add "$K" /v ListenPort /d "$PORT" /f >/dev/null ||
  fail "tarnwick-reg as the service user"
as_user env "$ENVIRONMENT" /usr/bin/tarnwick-reg add "$K" /v TargetAllowList /d 127.0.0.1 /f >/dev/null

# Port $PORT is below 1024: only the capability lets the service user bind it.
setpriv --reuid="$USER_NAME" --regid="$USER_NAME" --init-groups \
  --inh-caps=-all,+net_bind_service --ambient-caps=-all,+net_bind_service \
  --bounding-set=-all,+net_bind_service --no-new-privs \
  env -i "$ENVIRONMENT" $EXEC_START </dev/null >"$TMP/stdout" 2>"$TMP/stderr" &
PROXY_PID=$!
if wait_for 30 grep -qs "running on port $PORT" "$TMP/stdout"; then
  ok "the installed program listens on port $PORT as $USER_NAME"
else
  fail "the program did not start: $(cat "$TMP/stdout" "$TMP/stderr")"
fi
python3 "$HERE/relay_login.py" "$PORT" || fail "login through the installed program"
if wait_for 30 grep -q 'user="alice" target="127.0.0.1:' "$TMP/stderr"; then
  ok "the connection log line went to standard error"
else
  fail "no connection log line: $(cat "$TMP/stderr")"
fi
kill -HUP "$PROXY_PID"
wait_for 30 grep -q "applying the stored settings" "$TMP/stdout" || fail "SIGHUP did not reload"
kill -TERM "$PROXY_PID"
wait_for 30 bash -c "! kill -0 $PROXY_PID 2>/dev/null" || fail "SIGTERM did not stop the program"
wait "$PROXY_PID" 2>/dev/null
PROXY_PID=""

# ---- purge ---------------------------------------------------------------------------
if run_dpkg "$TMP/purge.log" --purge tarnwick; then
  INSTALLED=0
else
  cat "$TMP/purge.log" >&2
  fail "dpkg --purge"
fi
for path in /usr/bin/tarnwick /usr/bin/tarnwick-reg "$UNIT" /var/lib/tarnwick /usr/share/doc/tarnwick; do
  [ -e "$path" ] && fail "left after purge: $path"
done
getent passwd tarnwick >/dev/null && fail "user tarnwick left after purge"
getent group tarnwick >/dev/null && fail "group tarnwick left after purge"
find /etc/systemd -name 'tarnwick*' 2>/dev/null | grep -q . && fail "systemd links left after purge"
[ $FAILURES -eq 0 ] && ok "dpkg --purge left nothing"

echo "$FAILURES failure(s)"
[ $FAILURES -eq 0 ]
