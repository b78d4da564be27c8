#!/usr/bin/env bash
# The Debian package, end to end: built by CPack from a built tree, checked
# with lintian (every tag, info and pedantic too), its dependencies against
# the libraries its programs link, its programs for Debian's hardening
# (immediate binding, read-only relocations, stack protector, fortified
# calls), refused without dpkg-shlibdeps; checked with systemd-analyze,
# installed with dpkg (no warning), its maintainer scripts' service actions
# (a new install starts, an upgrade or a new install after a removal
# restarts, a removal stops), its configuration file (a conffile, the
# shipped settings valid, a 1.0 store carried into it), its program run as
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
            ./usr/share/man/man5/tarnwick.conf.5.gz ./etc/tarnwick/tarnwick.conf \
            ./usr/share/doc/tarnwick/copyright ./usr/share/doc/tarnwick/changelog.gz \
            ./usr/share/doc/tarnwick/README.md.gz; do
  grep -q " $path\$" "$TMP/contents" || fail "the package lacks $path"
done
if [ -f "$HERE/../../NEWS.md" ]; then
  grep -q " ./usr/share/doc/tarnwick/NEWS.md.gz\$" "$TMP/contents" || fail "the package lacks NEWS.md.gz"
fi
if grep -v ' root/root ' "$TMP/contents" | grep -q .; then fail "files not owned by root"; fi
[ "$(dpkg-deb -f "$DEB" Version)" = "$("$BUILD/control/tarnwick" --version | cut -d' ' -f2)" ] ||
  fail "the package's version is not the program's"
dpkg-deb --ctrl-tarfile "$DEB" | tar -xO ./conffiles 2>/dev/null | grep -qx /etc/tarnwick/tarnwick.conf ||
  fail "/etc/tarnwick/tarnwick.conf is not a conffile"

# Every tag lintian has, down to the pedantic ones; the overrides the
# package ships each say why.
if command -v lintian >/dev/null; then
  if lintian -I --pedantic --fail-on error,warning,info,pedantic "$DEB" >"$TMP/lintian.log" 2>&1 &&
     ! grep -q '^[EWIP]: ' "$TMP/lintian.log"; then
    ok "lintian: no tag (overrides: $(grep -c '^tarnwick: ' "$HERE/../../packaging/debian/lintian-overrides"))"
  else
    cat "$TMP/lintian.log" >&2
    fail "lintian"
  fi
else
  fail "lintian is not installed"
fi

# The dependencies are dpkg-shlibdeps's: each library a program links
# comes from a package the control file names, with a lowest version.
dpkg-deb -x "$DEB" "$TMP/unpacked"
DEPENDS=$(dpkg-deb -f "$DEB" Depends)
for prog in tarnwick tarnwick-reg; do
  bin=$TMP/unpacked/usr/bin/$prog
  for soname in $(readelf -dW "$bin" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
    pkg=$(dpkg -S "*/$soname" 2>/dev/null | head -n 1 | cut -d: -f1)
    if [ -z "$pkg" ]; then
      fail "$prog links $soname, which no installed package holds"
    elif [[ ", $DEPENDS," != *", $pkg (>= "* ]]; then
      fail "$prog links $soname of $pkg, but the package depends on: $DEPENDS"
    fi
  done
done
[[ ", $DEPENDS," == *", adduser,"* ]] || fail "the package does not depend on adduser: $DEPENDS"
ok "Depends: $DEPENDS"

# Debian's hardening, as in any package built with dpkg-buildflags.
for prog in tarnwick tarnwick-reg; do
  bin=$TMP/unpacked/usr/bin/$prog
  readelf -hW "$bin" | grep -q 'Type: *DYN' || fail "$prog is not position-independent"
  readelf -lW "$bin" | grep -q 'GNU_RELRO' || fail "$prog has no read-only relocations (relro)"
  readelf -dW "$bin" | grep -Eq '\(FLAGS\).*BIND_NOW|\(FLAGS_1\).*NOW' || fail "$prog is not bound at start (BIND_NOW)"
  syms=$(readelf --dyn-syms -W "$bin")
  grep -q ' __stack_chk_fail' <<<"$syms" || fail "$prog has no stack protector"
  grep -Eq ' __[a-z]+_chk(@|$)' <<<"$syms" || fail "$prog calls no fortified function (_FORTIFY_SOURCE)"
  readelf -SW "$bin" | grep -q ' \.comment ' && fail "$prog keeps the compiler's .comment section"
done
[ $FAILURES -eq 0 ] && ok "both programs: PIE, relro, BIND_NOW, stack protector, fortified calls"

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

# Without dpkg-shlibdeps (hidden in a mount namespace of its own) no
# package is made at all, rather than one that depends on no library.
: >"$TMP/not-a-program"
if unshare --mount /bin/sh -c 'mount --bind "$1" /usr/bin/dpkg-shlibdeps && cd "$2" && exec cpack -G DEB -B "$3"' \
     sh "$TMP/not-a-program" "$BUILD" "$TMP/no-shlibdeps" >"$TMP/no-shlibdeps.log" 2>&1; then
  fail "cpack made a package without dpkg-shlibdeps"
elif ! grep -q 'missing.*dpkg-shlibdeps' <(tr '\n' ' ' <"$TMP/no-shlibdeps.log"); then
  cat "$TMP/no-shlibdeps.log" >&2
  fail "cpack without dpkg-shlibdeps did not say what is missing"
fi
find "$TMP/no-shlibdeps" -name '*.deb' 2>/dev/null | grep -q . && fail "a package was left without dpkg-shlibdeps"
[ $FAILURES -eq 0 ] && ok "no package without dpkg-shlibdeps"

if dpkg-query -W -f='${db:Status-Status}' tarnwick 2>/dev/null | grep -q installed ||
   getent passwd tarnwick >/dev/null || [ -e /var/lib/tarnwick ]; then
  # (a package, its user, or settings of a proxy run as root)
  echo "SKIPPED installing: this machine has a tarnwick installation or settings already; not touching them"
  [ $FAILURES -eq 0 ]; exit
fi

# ---- install -----------------------------------------------------------------------
INSTALLED=1
run_dpkg "$TMP/dpkg.log" -i "$DEB" || { cat "$TMP/dpkg.log" >&2; fail "dpkg -i"; exit 1; }
if grep -i 'warning' "$TMP/dpkg.log" >&2; then fail "dpkg -i printed the warnings above"; fi
ok "dpkg -i"
UNIT=/lib/systemd/system/tarnwick.service
getent passwd tarnwick >/dev/null || fail "no user tarnwick"
[ "$(stat -c %U /var/lib/tarnwick/registry 2>/dev/null)" = tarnwick ] ||
  fail "the settings folder is not the service user's"
if command -v man >/dev/null; then
  man -l /usr/share/man/man8/tarnwick.8.gz >/dev/null 2>&1 || fail "man tarnwick"
fi
/usr/bin/tarnwick-reg /? | grep -q '^Usage:' || fail "tarnwick-reg /?"
if command -v man >/dev/null; then
  man -l /usr/share/man/man5/tarnwick.conf.5.gz >/dev/null 2>&1 || fail "man tarnwick.conf"
fi
grep -qx 'StandardReplies = 1' /etc/tarnwick/tarnwick.conf ||
  fail "the shipped file does not set StandardReplies: $(ls -l /etc/tarnwick; grep -n Standard /etc/tarnwick/tarnwick.conf)"
/usr/bin/tarnwick --check-config >"$TMP/check.log" 2>&1 || fail "the shipped settings: $(cat "$TMP/check.log")"


# The installed maintainer scripts' service actions where systemd runs: a
# private mount namespace shows them a /run/systemd/system, and stand-ins
# for systemctl, deb-systemd-helper and deb-systemd-invoke write down what
# they are asked. (The user and the settings folder exist by now, so only
# the service actions run.)
mkdir -p "$TMP/stubs"
for tool in systemctl deb-systemd-helper deb-systemd-invoke; do
  printf '#!/bin/sh\necho "%s $*" >>"$TARNWICK_STUB_LOG"\n' "$tool" >"$TMP/stubs/$tool"
  chmod +x "$TMP/stubs/$tool"
done
service_action() { # script arguments... -> the deb-systemd-invoke calls, one line
  : >"$TMP/stub.log"
  unshare --mount /bin/sh -c 'mount -t tmpfs tmpfs /run && mkdir -p /run/systemd/system && exec "$@"' sh \
    env PATH="$TMP/stubs:$PATH" TARNWICK_STUB_LOG="$TMP/stub.log" \
    sh "/var/lib/dpkg/info/tarnwick.$1" "${@:2}" >/dev/null 2>&1 || echo "exit $?"
  grep '^deb-systemd-invoke ' "$TMP/stub.log" | cut -d' ' -f2- | paste -sd' ' -
}
while IFS='|' read -r script args want; do
  # shellcheck disable=SC2086  # the arguments are words
  got=$(service_action "$script" $args)
  [ "$got" = "$want" ] || fail "$script $args: service action '$got', want '$want'"
done <<'EOF_TABLE'
postinst|configure|start tarnwick.service
postinst|configure 1.0|restart tarnwick.service
postinst|abort-upgrade 1.0|restart tarnwick.service
prerm|remove|stop tarnwick.service
prerm|upgrade 1.0|
EOF_TABLE
[ $FAILURES -eq 0 ] && ok "service actions: start when new, restart after an upgrade or a removal, stop on removal"

# An upgrade from 1.0 carries its store into the file, keeping what the file sets.
OLD=/var/lib/tarnwick/registry/HKEY_LOCAL_MACHINE/Software/Brindlecote/Tarnwick/Settings
cp /etc/tarnwick/tarnwick.conf "$TMP/shipped.conf"
mkdir -p "$OLD"
printf '"FormVersion"="0"\n"ConnectTimeout"="45"\n"StandardReplies"="0"\n' >"$OLD/.values"
service_action postinst configure 1.0 >/dev/null
grep -qx 'ConnectTimeout = 45' /etc/tarnwick/tarnwick.conf || fail "the 1.0 setting was not carried"
grep -qx 'StandardReplies = 1' /etc/tarnwick/tarnwick.conf || fail "the file's own setting was overwritten"
[ -e "$OLD/.values" ] && fail "the 1.0 store is carried again at the next upgrade"
cp "$TMP/shipped.conf" /etc/tarnwick/tarnwick.conf
rm -rf /var/lib/tarnwick/registry/HKEY_LOCAL_MACHINE
[ $FAILURES -eq 0 ] && ok "an upgrade from 1.0 carries its settings into the configuration file"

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
# The settings are root's (the file in /etc); the service only reads them.
env "$ENVIRONMENT" /usr/bin/tarnwick-reg add "$K" /v ListenPort /d "$PORT" /f >/dev/null ||
  fail "tarnwick-reg as root"
env "$ENVIRONMENT" /usr/bin/tarnwick-reg add "$K" /v TargetAllowList /d 127.0.0.1 /f >/dev/null
grep -qx "ListenPort = $PORT" /etc/tarnwick/tarnwick.conf || fail "tarnwick-reg did not write the file"
as_user env "$ENVIRONMENT" /usr/bin/tarnwick-reg add "$K" /v ListenPort /d 1 /f >/dev/null 2>&1 &&
  fail "the service user may change the settings"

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
for path in /usr/bin/tarnwick /usr/bin/tarnwick-reg "$UNIT" /var/lib/tarnwick /usr/share/doc/tarnwick /etc/tarnwick; do
  [ -e "$path" ] && fail "left after purge: $path"
done
getent passwd tarnwick >/dev/null && fail "user tarnwick left after purge"
getent group tarnwick >/dev/null && fail "group tarnwick left after purge"
find /etc/systemd -name 'tarnwick*' 2>/dev/null | grep -q . && fail "systemd links left after purge"
[ $FAILURES -eq 0 ] && ok "dpkg --purge left nothing"

echo "$FAILURES failure(s)"
[ $FAILURES -eq 0 ]
