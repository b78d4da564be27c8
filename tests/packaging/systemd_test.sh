#!/usr/bin/env bash
# The Debian package under a real systemd: a Debian 12 root with systemd
# (made by debootstrap once, kept as a tarball) boots in a container of its
# own (systemd-nspawn, loopback only), the built package is installed in it
# with dpkg, and systemctl and journalctl see what an administrator sees:
#   - the install starts the service: active once it listens (Type=notify:
#     READY=1), its status naming the address and port, greeting on 119;
#   - `systemctl reload` with a bad value fails, the proxy keeps serving
#     with the settings in force, the error at priority 3 (`-p err`); a
#     bare SIGHUP with it is refused by the proxy itself, as its status says;
#   - a good reload applies (new port), and the status says so;
#   - `systemctl restart` with a bad value fails, the unit is failed and
#     Restart=on-failure tries again;
#   - a start while another program holds the port fails at once, with the
#     address and port at priority 3, and the next try after it is free serves;
#   - each message one journal entry at its priority: information (6),
#     a listener on an address the machine does not have yet (4), errors (3).
#
#   bash tests/packaging/systemd_test.sh BUILD_DIR [CACHE_DIR]
#
# BUILD_DIR holds the built tree (the package is made there with cpack when
# it is missing). CACHE_DIR (default build/systemd-debian) keeps the root's
# tarball and the packages debootstrap downloaded (debian_root.sh); remove it
# to start from nothing. Needs root, systemd-nspawn (systemd-container),
# debootstrap and Debian's archive for the first run only. A machine that cannot boot a
# container makes it print a SKIP line and exit 77; any failure is exit 1.
# The container is stopped and its root removed however the test ends.
set -uo pipefail

BUILD=${1:?usage: systemd_test.sh BUILD_DIR [CACHE_DIR]}
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
SRC=$(cd "$HERE/../.." && pwd)
# shellcheck source=SCRIPTDIR/debian_root.sh
. "$HERE/debian_root.sh"
CACHE=${2:-$SRC/build/systemd-debian}
SUITE=bookworm
# What the package needs and what the checks use, beyond the minimal root.
INCLUDE=systemd,systemd-sysv,dbus,adduser,libssl3,iproute2
ROOTFS=""
NSPAWN_PID=""
LEADER=""
FAILURES=0

die() { echo "FAIL: $*" >&2; exit 1; }
skip() { echo "SKIP: $*"; exit 77; }
fail() { echo "FAIL: $*" >&2; FAILURES=$((FAILURES + 1)); }
ok() { echo "ok: $*"; }

[ "$(id -u)" -eq 0 ] || skip "needs root (debootstrap, systemd-nspawn)"
command -v systemd-nspawn >/dev/null || skip "systemd-nspawn is not installed (apt-get install systemd-container)"
command -v debootstrap >/dev/null || die "debootstrap is not installed (bash scripts/install-deps.sh)"
mkdir -p "$CACHE/archives/partial" || die "cannot create $CACHE"
CACHE=$(cd "$CACHE" && pwd)
LOGS=$CACHE/logs
mkdir -p "$LOGS" && rm -f "$LOGS"/*.log

cleanup() {
  if [ -n "$NSPAWN_PID" ] && kill -0 "$NSPAWN_PID" 2>/dev/null; then
    # SIGTERM asks the container's systemd to power off.
    kill -TERM "$NSPAWN_PID" 2>/dev/null
    for _ in $(seq 150); do kill -0 "$NSPAWN_PID" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$NSPAWN_PID" 2>/dev/null
    wait "$NSPAWN_PID" 2>/dev/null
  fi
  debian_root_remove "$ROOTFS"
  debian_root_remove "$CACHE/bootstrap.tmp"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# ---- the package ---------------------------------------------------------------
DEB=$(ls "$BUILD"/packaging/tarnwick_*.deb 2>/dev/null | head -n 1)
if [ -z "$DEB" ]; then
  (cd "$BUILD" && cpack -G DEB) >"$LOGS/cpack.log" 2>&1 || { tail -n 20 "$LOGS/cpack.log" >&2; die "cpack"; }
  DEB=$(ls "$BUILD"/packaging/tarnwick_*.deb 2>/dev/null | head -n 1)
fi
[ -n "$DEB" ] || die "no package in $BUILD/packaging"
DEB=$(cd "$(dirname "$DEB")" && pwd)/$(basename "$DEB")

# ---- the root ------------------------------------------------------------------
T0=$SECONDS
debian_root_tarball BASE "$CACHE" "$SUITE" systemd "$INCLUDE" || exit 1
debian_root_unpack ROOTFS "$BASE" "$CACHE" || exit 1
# A machine id of its own.
rm -f "$ROOTFS/etc/machine-id"
systemd-machine-id-setup --root="$ROOTFS" >/dev/null 2>&1 || die "machine id"
ok "a $SUITE root with systemd in $((SECONDS - T0)) s"

# ---- boot ------------------------------------------------------------------------
T0=$SECONDS
systemd-nspawn --keep-unit --register=no --quiet --private-network -D "$ROOTFS" \
  --bind-ro="$DEB:/root/tarnwick.deb" -b >"$LOGS/boot.log" 2>&1 </dev/null &
NSPAWN_PID=$!

# The container's init: the process in a pid namespace other than ours
# among systemd-nspawn's descendants, once it runs systemd (before that it
# may still be nspawn's own setup).
children_of() { cat /proc/"$1"/task/*/children 2>/dev/null; }
find_leader() {
  local pid children
  children=$(children_of "$NSPAWN_PID")
  for pid in $children $(for c in $children; do children_of "$c"; done); do
    [ "$(readlink "/proc/$pid/ns/pid")" != "$(readlink /proc/self/ns/pid)" ] &&
      [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = systemd ] && { echo "$pid"; return 0; }
  done
  return 1
}
for _ in $(seq 300); do
  LEADER=$(find_leader) && break
  kill -0 "$NSPAWN_PID" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$LEADER" ]; then
  tail -n 20 "$LOGS/boot.log"
  skip "this machine cannot boot a container (systemd-nspawn: $(tail -n 1 "$LOGS/boot.log"))"
fi

# A command in the container, with a clean environment.
inside() {
  nsenter --target "$LEADER" --mount --uts --ipc --net --pid --cgroup -- \
    env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 "$@"
}
state=""
deadline=$((SECONDS + 60))
while [ $SECONDS -lt $deadline ] && kill -0 "$NSPAWN_PID" 2>/dev/null; do
  state=$(inside timeout 60 systemctl is-system-running --wait 2>/dev/null)
  case $state in running|degraded) break ;; esac
  sleep 0.5
  LEADER=$(find_leader) || LEADER=""
  [ -n "$LEADER" ] || break
done
case $state in
  running|degraded) ok "systemd $(inside systemctl --version | sed -n '1s/^systemd \([0-9]*\).*/\1/p') booted ($state) in $((SECONDS - T0)) s" ;;
  *) inside systemctl --failed --no-pager >&2
     tail -n 20 "$LOGS/boot.log"
     skip "the container's systemd did not come up (state: ${state:-none})" ;;
esac

# ---- commands in the container ------------------------------------------------------
# The settings are edited in the configuration file, as root, as an
# administrator does: a setting's line replaced (or removed, for its default).
CONF=/etc/tarnwick/tarnwick.conf
delete_value() { # name
  inside sed -i "/^[[:blank:]]*$1[[:blank:]]*=/d" "$CONF"
}
set_value() { # name text
  delete_value "$1" && inside sh -c 'printf "%s = %s\n" "$1" "$2" >>"$3"' set "$1" "$2" "$CONF"
}
# Whether the proxy greets on the port in the container.
greets() { # port
  inside timeout 10 bash -c "exec 3<>/dev/tcp/127.0.0.1/$1 && head -c 4 <&3" 2>/dev/null | grep -q '^200 '
}
show() { inside systemctl show -p "$1" --value tarnwick.service; }
journal() { # journalctl arguments for the unit's entries, as plain messages
  inside journalctl --no-pager -q -o cat -u tarnwick.service "$@"
}
status_is() { [ "$(show StatusText)" = "$1" ]; }
status_starts() { [[ "$(show StatusText)" == "$1"* ]]; }
restarted_after() { [ "$(show NRestarts)" -gt "$1" ]; }
warned() { journal -p warning..warning | grep -qF "$1"; }
wait_until() { # seconds command...
  local deadline=$((SECONDS + $1)); shift
  until "$@"; do
    [ $SECONDS -ge $deadline ] && return 1
    sleep 0.2
  done
}

# ---- install: started, ready, listening --------------------------------------------
inside dpkg -i /root/tarnwick.deb >"$LOGS/dpkg.log" 2>&1 || { cat "$LOGS/dpkg.log" >&2; die "dpkg -i"; }
[ "$(show Type)" = notify ] || fail "the unit is not Type=notify: $(show Type)"
if [ "$(inside systemctl is-active tarnwick.service)" = active ] && greets 119; then
  ok "installed: active (READY=1 came), greeting on port 119"
else
  inside systemctl status --no-pager tarnwick.service >&2
  fail "the installed service does not run"
fi
[ "$(show StatusText)" = "listening on *:119; 0 live sessions" ] || fail "status after the start: $(show StatusText)"
journal -p info..info | grep -qx 'Tarnwick running on port 119' ||
  fail "no 'running on port 119' at priority 6: $(journal -p info..info)"

# ---- a reload with a bad value -------------------------------------------------------
set_value ListenPort 8119
set_value ClientAllowList "10.99.1.0/24 10.99.1.300"
if inside systemctl reload tarnwick.service 2>"$LOGS/reload-bad.log"; then
  fail "systemctl reload succeeded with a bad ClientAllowList"
else
  ok "systemctl reload with a bad value fails"
fi
[ "$(inside systemctl is-active tarnwick.service)" = active ] || fail "not active after the failed reload"
greets 119 || fail "no longer serving on 119 after the failed reload"
greets 8119 && fail "the refused settings were applied (8119 listens)"
journal -p err | grep -q 'ClientAllowList' || fail "the bad value is not in journalctl -p err: $(journal -p err)"
[ $FAILURES -eq 0 ] && ok "still serving with the settings in force; the error at priority 3"

# The same values by a bare SIGHUP, past the unit's check: the proxy checks
# them itself, keeps serving, and its status says the reload was refused.
inside systemctl kill -s HUP --kill-who=main tarnwick.service
if wait_until 30 status_starts "listening on *:119; last reload refused: "; then
  greets 119 && ! greets 8119 && ok "a bare SIGHUP with the bad value: refused, still serving on 119" ||
    fail "a bare SIGHUP with the bad value changed what listens"
else
  fail "status after a bare SIGHUP with a bad value: $(show StatusText)"
fi

# ---- a good reload ----------------------------------------------------------------------
delete_value ClientAllowList
set_value ClientAlowList 10.0.0.0/8  # misspelt: a warning, which stops nothing
if inside systemctl reload tarnwick.service; then
  wait_until 30 warned "ClientAlowList" || fail "no warning at priority 4 for the misspelt name"
  wait_until 30 greets 8119 || fail "the good reload did not listen on 8119"
  greets 119 && fail "119 still listens after the good reload"
  wait_until 30 status_is "listening on *:8119; last reload applied; 0 live sessions" ||
    fail "status after the good reload: $(show StatusText)"
  [ $FAILURES -eq 0 ] && ok "a good reload applies (port 8119), the status says so"
else
  fail "systemctl reload with good values failed: $(journal -n 5)"
fi

delete_value ClientAlowList

# ---- an address the machine does not have yet ----------------------------------------------
set_value ListenAddress 192.0.2.1
set_value ClientAllowList 192.0.2.0/24  # the client connects from that address
inside systemctl restart tarnwick.service || fail "restart with an absent ListenAddress"
if wait_until 30 warned "listening on 192.0.2.1:8119, an address this machine does not have yet"; then
  ok "an absent ListenAddress: listening, said once at priority 4"
else
  fail "no warning for the absent address: $(journal -n 5)"
fi
inside ip addr add 192.0.2.1/32 dev lo || fail "ip addr add"
inside timeout 10 bash -c 'exec 3<>/dev/tcp/192.0.2.1/8119 && head -c 4 <&3' 2>/dev/null | grep -q '^200 ' &&
  ok "served once the address is there" || fail "not served on 192.0.2.1:8119 once the address came"
delete_value ListenAddress
delete_value ClientAllowList

# ---- a restart with a bad value ---------------------------------------------------------------
set_value ClientAllowList "10.99.1.0/24 10.99.1.300"
restarts=$(show NRestarts)
if inside timeout 60 systemctl restart tarnwick.service 2>/dev/null; then
  fail "systemctl restart succeeded with a bad ClientAllowList"
else
  ok "systemctl restart with a bad value fails"
fi
[ "$(show Result)" = exit-code ] || fail "the start's result: $(show Result) (wanted exit-code)"
greets 8119 && fail "still listening after a failed restart"
if wait_until 30 restarted_after "$restarts"; then
  ok "Restart=on-failure tries again ($(show NRestarts) restarts; $(inside systemctl is-active tarnwick.service))"
else
  fail "no restart attempted: $(inside systemctl status --no-pager tarnwick.service)"
fi
journal -p err | grep -q 'ClientAllowList.*10.99.1.300' || fail "the bad value is not in journalctl -p err"

# A good value again: the next try starts it (the port first, so that a
# try between the two edits cannot start on the old one).
set_value ListenPort 119
delete_value ClientAllowList
wait_until 30 greets 119 && ok "with a good value the next automatic restart serves again" ||
  fail "no start after the value was mended: $(inside systemctl status --no-pager tarnwick.service)"

# ---- a start that cannot listen ------------------------------------------------------------
# Another program holds port 119 (a second proxy, started by hand): the
# start fails at once with the reason, and once the port is free the next
# automatic restart serves.
inside systemctl stop tarnwick.service
other=$(inside sh -c 'mkdir -p /tmp/other && TARNWICK_REGISTRY_ROOT=/tmp/other setsid tarnwick </dev/null >/dev/null 2>&1 & echo $!')
wait_until 30 greets 119 || fail "the second proxy did not listen on 119"
T1=$SECONDS
if inside timeout 60 systemctl start tarnwick.service 2>/dev/null; then
  fail "systemctl start succeeded while port 119 was taken"
else
  ok "a start while port 119 is taken fails after $((SECONDS - T1)) s"
fi
journal -p err | grep -q 'cannot listen on \*:119: Address already in use' ||
  fail "no 'cannot listen on *:119' at priority 3: $(journal -p err | tail -n 3)"
[ -n "$other" ] && inside sh -c 'kill "$1"' kill "$other"  # the shell's kill: no procps here
if [ -n "$other" ] && wait_until 30 status_is "listening on *:119; 0 live sessions"; then
  ok "the automatic restart serves once the port is free"
else
  fail "no start after the port was freed: $(show StatusText)"
fi

# ---- one entry per message --------------------------------------------------------------------
if journal | grep -Eq '^(Cannot assign requested address|Socket Error)'; then
  fail "a message split over two entries: $(journal | grep -E -B1 '^(Cannot|Socket Error)')"
fi
journal -p err | grep -q 'Socket Error #' && fail "a Windows error number in the journal: $(journal -p err)"

if [ $FAILURES -eq 0 ]; then
  echo "systemd: all checks passed"
  exit 0
fi
journal >"$LOGS/journal.log"
echo "systemd: $FAILURES failures (the unit's journal: $LOGS/journal.log)" >&2
exit 1
