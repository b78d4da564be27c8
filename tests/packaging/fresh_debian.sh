#!/usr/bin/env bash
# README's commands on a fresh Debian 12. A minimal root made by debootstrap
# (variant minbase: no sudo, no compiler, no `file`, no dpkg-dev) gets the
# source tree as a clean checkout has it, without build/, and then, as root
# inside it by chroot, runs what README says:
#   bash scripts/run.sh --build      installs what the build needs from
#                                    Debian's archive and builds
#   bash scripts/run.sh              in a network namespace of its own
#                                    (loopback only), until the proxy says it
#                                    listens on port 119, where it is seen
#                                    listening; then stopped by its pid
#   bash scripts/run.sh --package    makes the Debian package
#   apt-get install ./build/run/packaging/tarnwick_*.deb
# and checks the package's dependencies (found by dpkg-shlibdeps), that its
# installation warns of nothing, and that its programs run.
#
#   bash tests/packaging/fresh_debian.sh [CACHE_DIR]
#
# Needs root, debootstrap and Debian's archive: the mirror this machine's apt
# takes bookworm from, or TARNWICK_DEBIAN_MIRROR. CACHE_DIR (default
# build/fresh-debian) keeps the debootstrapped root as a tarball
# (debian_root.sh) and the packages apt downloaded, so that a second run
# fetches only the package lists; remove it to start from nothing. The logs
# of the last run stay in CACHE_DIR/logs. TARNWICK_FRESH_JOBS (default 4)
# limits the build's jobs. Whatever is mounted is unmounted, and the root
# removed, however the test ends.
set -uo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
SRC=$(cd "$HERE/../.." && pwd)
# shellcheck source=SCRIPTDIR/debian_root.sh
. "$HERE/debian_root.sh"
CACHE=${1:-$SRC/build/fresh-debian}
SUITE=bookworm
# The machine's own mirror of the release (as its apt sources name it).
MIRROR=$(debian_mirror "$SUITE")
LOGS=$CACHE/logs
ROOTFS=""
MOUNTS=()
PROXY_PID=""
CHILD=""   # the command running in the root, leader of its own process group

die() { echo "FAIL: $*" >&2; exit 1; }
ok() { echo "ok: $*"; }
now() { date +%s; }
log_tail() { [ -s "$1" ] && { echo "--- last lines of $1:" >&2; tail -n 40 "$1" >&2; }; }

[ "$(id -u)" -eq 0 ] || die "needs root (debootstrap, chroot, mounts)"
command -v debootstrap >/dev/null || die "debootstrap is not installed (bash scripts/install-deps.sh)"
[ -n "$MIRROR" ] || die "apt names no Debian mirror of $SUITE here: set TARNWICK_DEBIAN_MIRROR"
mkdir -p "$CACHE/archives/partial" "$LOGS" || die "cannot create $CACHE"
CACHE=$(cd "$CACHE" && pwd)
LOGS=$CACHE/logs
rm -f "$LOGS"/*.log

cleanup() {
  local i pid
  # What runs in the root, with what it started, before the root goes.
  for pid in "$CHILD" "$PROXY_PID"; do
    if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
      kill -- "-$pid" 2>/dev/null
      wait "$pid" 2>/dev/null
    fi
  done
  for (( i = ${#MOUNTS[@]} - 1; i >= 0; i-- )); do
    umount "${MOUNTS[i]}" 2>/dev/null || umount -l "${MOUNTS[i]}" 2>/dev/null ||
      echo "could not unmount ${MOUNTS[i]}" >&2
  done
  MOUNTS=()
  debian_root_remove "$ROOTFS"
  debian_root_remove "$CACHE/bootstrap.tmp"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

mount_in() { # mount-arguments... target (the target last)
  mount "$@" || return 1
  MOUNTS+=("${!#}")
}

# ---- the fresh root ----------------------------------------------------------
T0=$(now)
debian_root_tarball BASE "$CACHE" "$SUITE" minbase || exit 1
debian_root_unpack ROOTFS "$BASE" "$CACHE" || exit 1
ok "a fresh $SUITE minbase root in $(( $(now) - T0 )) s"

for tool in sudo gcc cmake file dpkg-shlibdeps; do
  [ -z "$(chroot "$ROOTFS" /bin/sh -c "command -v $tool")" ] || die "the fresh root already has $tool"
done

# Name resolution for apt, the packages apt downloads kept across runs, and
# no package's service started inside the root.
cp -L /etc/resolv.conf "$ROOTFS/etc/resolv.conf" 2>/dev/null
printf '#!/bin/sh\nexit 101\n' >"$ROOTFS/usr/sbin/policy-rc.d" && chmod 0755 "$ROOTFS/usr/sbin/policy-rc.d"
mount_in -t proc proc "$ROOTFS/proc" || die "mount /proc"
mount_in --bind /dev "$ROOTFS/dev" || die "mount /dev"
mount_in --bind /dev/pts "$ROOTFS/dev/pts" || die "mount /dev/pts"
mount_in --bind "$CACHE/archives" "$ROOTFS/var/cache/apt/archives" || die "mount the package cache"

# The source tree as a checkout has it: tracked and new files, no build/.
DEST=/root/tarnwick
mkdir -p "$ROOTFS$DEST"
if git -C "$SRC" rev-parse --git-dir >/dev/null 2>&1; then
  (cd "$SRC" && git ls-files -z --cached --others --exclude-standard |
     tar --null --ignore-failed-read -T - -cf -) 2>/dev/null | tar -C "$ROOTFS$DEST" -xf -
else
  tar -C "$SRC" --exclude=./build -cf - . | tar -C "$ROOTFS$DEST" -xf -
fi
[ -f "$ROOTFS$DEST/scripts/run.sh" ] && [ ! -e "$ROOTFS$DEST/build" ] || die "copying the source tree"

# README's commands, exactly as it gives them.
for line in "    bash scripts/run.sh" "    bash scripts/run.sh --package"; do
  grep -qxF -- "$line" "$SRC/README.md" || die "README.md no longer gives the command '${line# *}'"
done

# Runs a command as root in the fresh root, from the source tree, with the
# environment of a fresh login; in a process group of its own, waited for
# so that an interrupt reaches the clean-up at once.
in_root() {
  local rc
  setsid chroot "$ROOTFS" /usr/bin/env -i HOME=/root TERM=dumb \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    CMAKE_BUILD_PARALLEL_LEVEL="${TARNWICK_FRESH_JOBS:-4}" \
    /bin/sh -c "cd $DEST && exec \"\$@\"" sh "$@" &
  CHILD=$!
  wait "$CHILD"; rc=$?
  CHILD=""
  return $rc
}

# ---- bash scripts/run.sh --build -----------------------------------------------
T1=$(now)
in_root bash scripts/run.sh --build </dev/null >"$LOGS/run-build.log" 2>&1 ||
  { log_tail "$LOGS/run-build.log"; die "bash scripts/run.sh --build"; }
[ -x "$ROOTFS$DEST/build/run/control/tarnwick" ] || die "run.sh --build made no build/run/control/tarnwick"
ok "bash scripts/run.sh --build: the packages installed and the program built in $(( $(now) - T1 )) s"

# ---- bash scripts/run.sh, until it listens -------------------------------------------
T2=$(now)
setsid unshare --net /bin/sh -c 'ip link set lo up && exec "$@"' sh \
  chroot "$ROOTFS" /usr/bin/env -i HOME=/root TERM=dumb \
  PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
  /bin/sh -c "cd $DEST && exec bash scripts/run.sh" \
  </dev/null >"$LOGS/run.log" 2>&1 &
PROXY_PID=$!
deadline=$((SECONDS + 180))
until grep -q "running on port 119" "$LOGS/run.log"; do
  kill -0 "$PROXY_PID" 2>/dev/null || { log_tail "$LOGS/run.log"; die "bash scripts/run.sh ended before it listened"; }
  [ $SECONDS -lt $deadline ] || { log_tail "$LOGS/run.log"; die "bash scripts/run.sh did not listen within 180 s"; }
  sleep 0.2
done
listeners=$(nsenter --net="/proc/$PROXY_PID/ns/net" ss -Hltn 'sport = :119' 2>&1)
[ -n "$listeners" ] || die "the proxy said it listens, but nothing listens on port 119 ($listeners)"
[ "$(readlink "/proc/$PROXY_PID/exe")" = "$ROOTFS$DEST/build/run/control/tarnwick" ] ||
  die "the process listening is not the built program: $(readlink "/proc/$PROXY_PID/exe")"
kill -- "-$PROXY_PID"
wait "$PROXY_PID" 2>/dev/null
PROXY_PID=""
ok "bash scripts/run.sh: listening on port 119 after $(( $(now) - T2 )) s"

# ---- bash scripts/run.sh --package, and the package installed ----------------------
T3=$(now)
in_root bash scripts/run.sh --package </dev/null >"$LOGS/package.log" 2>&1 ||
  { log_tail "$LOGS/package.log"; die "bash scripts/run.sh --package"; }
debs=("$ROOTFS$DEST"/build/run/packaging/tarnwick_*_amd64.deb)
DEB=${debs[0]#"$ROOTFS$DEST/"}
[ -f "$ROOTFS$DEST/$DEB" ] || { log_tail "$LOGS/package.log"; die "run.sh --package made no package"; }
depends=$(dpkg-deb -f "$ROOTFS$DEST/$DEB" Depends)
for lib in libc6 libssl3 libstdc++6 adduser; do
  [[ ", $depends," == *", $lib "* || ", $depends," == *", $lib,"* ]] ||
    die "the package does not depend on $lib: Depends: $depends"
done
grep -qxF -- "    apt install ./$DEB" "$SRC/README.md" ||
  die "README.md does not install the package the build made: apt install ./$DEB"
ok "bash scripts/run.sh --package: $DEB in $(( $(now) - T3 )) s (Depends: $depends)"

in_root env DEBIAN_FRONTEND=noninteractive apt-get -q -y --no-install-recommends install "./$DEB" \
  </dev/null >"$LOGS/apt-install.log" 2>&1 ||
  { log_tail "$LOGS/apt-install.log"; die "apt-get install ./$DEB"; }
if grep -E '^(W|E): |[Ww]arning|[Ee]rror' "$LOGS/apt-install.log" >&2; then
  die "installing the package printed the warnings above"
fi
in_root /usr/bin/tarnwick-reg '/?' 2>&1 | grep -q '^Usage:' || die "the installed tarnwick-reg does not run"
in_root getent passwd tarnwick >/dev/null || die "the package made no user tarnwick"
ok "apt-get install ./$DEB: its dependencies came from the archive, no warning"

echo "fresh Debian 12: all passed in $(( $(now) - T0 )) s"
