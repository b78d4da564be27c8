#!/usr/bin/env bash
# Runs the 32-bit (i686) Windows programs on a 64-bit-only kernel: Debian's
# 32-bit Wine loader executed by qemu user emulation, next to the machine's
# 64-bit Wine, which serves the 64-bit side (wineserver, services, reg, sc).
# Nothing is installed: the i386 packages are downloaded with a private apt
# state (the machine's dpkg architectures and apt lists stay as they are)
# and unpacked into a cache folder, so a second run starts at once.
#
#   bash scripts/wine-i686.sh prepare         download, unpack, make the template prefix
#   bash scripts/wine-i686.sh prefix DIR      a fresh prefix in DIR (a copy of the template)
#   bash scripts/wine-i686.sh boot            start a session in $WINEPREFIX (persistent server)
#   bash scripts/wine-i686.sh run32 PROG ARGS a 32-bit program (Windows or Unix path)
#   bash scripts/wine-i686.sh run64 PROG ARGS a 64-bit program (reg, sc, cmd, ...)
#   bash scripts/wine-i686.sh loader          prints the 64-bit loader behind run64 (it
#                                             starts 32-bit programs through run32's)
#   bash scripts/wine-i686.sh stop            end the session of $WINEPREFIX
#
# TARNWICK_I686_CACHE: the cache folder (default build/i686-wine in the
# repository; about 1.5 GB). It is rebuilt when the machine's Wine version
# changes, since both halves must be the same Wine.
#
# Why the pieces are there:
# - wine32 (the loader), libwine (the 32-bit DLLs and unix libraries) and
#   libc6 (all those unix libraries need) for i386, and qemu-i386 from the
#   release's backports (qemu-user, statically linked). The release's own
#   qemu 7.2 works too but needs minutes of CPU to start each 32-bit Wine
#   process (its guest mmap scans page by page where Wine probes its address
#   space) and loses threads started close together; the backported one
#   starts a process in seconds and runs the threaded tests.
# - zlib1.dll is made from the mingw one as libwine's install script does;
#   without it every program that uses user32 fails to load.
# - One bin folder holds both loaders: the i386 `wine` renamed, a `wine`
#   script running it under qemu, and a copy (not a link) of the 64-bit
#   loader. Wine starts the other bitness through its own bin folder, so the
#   64-bit Service Control Manager can start the 32-bit service.
# - Both sides share the machine's 64-bit wineserver.
# - The template prefix gets the 32-bit DLLs in syswow64, the 32-bit half
#   of Wine's own prefix set-up (run once those DLLs are there: the 32-bit
#   registry view's Program Files folders and registrations), and a Service
#   Control Manager that waits up to half an hour for a service to start (a
#   bound only: the 32-bit service starts in seconds, but an emulated start
#   on a crowded machine can take many times that).
# shellcheck disable=SC2030,SC2031  # the template is made in a subshell of its own
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
CACHE=${TARNWICK_I686_CACHE:-$ROOT/build/i686-wine}
R=$CACHE/root
L=$R/usr/lib/wine
SYSWINE=/usr/lib/wine
export WINEARCH=win64
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
export WINESERVER=$SYSWINE/wineserver64

say() { echo "wine-i686: $*"; }
die() { echo "wine-i686: $*" >&2; exit 1; }

wine_version() { dpkg-query -W -f='${Version}' wine64 2>/dev/null; }

# Bumped when what the cache holds changes, so old caches are made afresh.
CACHE_REV=2

# The cache belongs to one Wine version; another one starts it afresh.
check_version() {
  local v
  v="$(wine_version) $CACHE_REV" || die "wine64 is not installed (bash scripts/install-deps.sh)"
  mkdir -p "$CACHE"
  if [ "$(cat "$CACHE/wine-version" 2>/dev/null)" != "$v" ]; then
    rm -rf "$CACHE/debs" "$CACHE/root" "$CACHE/template" "$CACHE/apt"
    echo "$v" >"$CACHE/wine-version"
  fi
}

fetch() {
  [ -e "$CACHE/debs/.done" ] && return 0
  local v codename t0=$SECONDS
  v=$(wine_version)
  # shellcheck disable=SC1091
  codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
  [ -n "$codename" ] || die "no VERSION_CODENAME in /etc/os-release"
  rm -rf "$CACHE/debs" "$CACHE/apt"
  mkdir -p "$CACHE/apt/lists/partial" "$CACHE/apt/cache/archives/partial" "$CACHE/debs"
  # The machine's sources plus the release's backports, for qemu.
  { cat /etc/apt/sources.list 2>/dev/null || true
    echo "deb http://deb.debian.org/debian $codename-backports main"; } >"$CACHE/apt/sources.list"
  printf 'APT::Architectures { "amd64"; "i386"; };\nDir::State::Lists "%s";\nDir::Cache "%s";\nDir::Etc::sourcelist "%s";\n' \
    "$CACHE/apt/lists" "$CACHE/apt/cache" "$CACHE/apt/sources.list" >"$CACHE/apt/apt.conf"
  APT_CONFIG=$CACHE/apt/apt.conf apt-get -qq update </dev/null >"$CACHE/apt/update.log" 2>&1 ||
    { cat "$CACHE/apt/update.log" >&2; die "apt-get update (private state) failed"; }
  # The 32-bit half must be the very version of the installed 64-bit one.
  (cd "$CACHE/debs" && APT_CONFIG=$CACHE/apt/apt.conf apt-get -qq download \
     "wine32:i386=$v" "libwine:i386=$v" libc6:i386 "qemu-user:amd64/$codename-backports" \
     </dev/null >"$CACHE/apt/download.log" 2>&1) ||
    { cat "$CACHE/apt/download.log" >&2; die "apt-get download failed"; }
  touch "$CACHE/debs/.done"
  say "downloaded $(du -sh "$CACHE/debs" | cut -f1) in $((SECONDS - t0)) s"
}

unpack() {
  [ -x "$L/wine.i386" ] && return 0
  local p z t0=$SECONDS
  rm -rf "$R"
  mkdir -p "$R"
  for p in wine32 libwine libc6; do dpkg-deb -x "$CACHE"/debs/${p}_*_i386.deb "$R"; done
  dpkg-deb --fsys-tarfile "$CACHE"/debs/qemu-user_*_amd64.deb |
    tar -xO ./usr/bin/qemu-i386 >"$L/qemu-i386-static"
  chmod +x "$L/qemu-i386-static"
  z=/usr/i686-w64-mingw32/lib/zlib1.dll
  [ -f "$z" ] || die "$z is missing (package libz-mingw-w64)"
  { head -c 64 "$z"; printf 'Wine builtin DLL'; head -c 16 /dev/zero; tail -c +97 "$z"; } \
    >"$R/usr/lib/i386-linux-gnu/wine/i386-windows/zlib1.dll"
  cp "$SYSWINE/wine64" "$L/wine64"
  ln -sfn "$SYSWINE/wineserver64" "$L/wineserver"
  mkdir -p "$R/usr/lib/x86_64-linux-gnu"
  ln -sfn /usr/lib/x86_64-linux-gnu/wine "$R/usr/lib/x86_64-linux-gnu/wine"
  cat >"$L/wine.qemu" <<'EOF'
#!/bin/sh
# The 32-bit Wine loader under qemu user emulation; -0 keeps its name.
d=$(dirname "$(readlink -f "$0")")
WINELOADERNOEXEC=1 exec "$d/qemu-i386-static" -L "$d/../../.." -0 "$d/wine" "$d/wine.i386" "$@"
EOF
  chmod +x "$L/wine.qemu"
  mv "$L/wine" "$L/wine.i386"
  mv "$L/wine.qemu" "$L/wine"
  say "unpacked $(du -sh "$R" | cut -f1) in $((SECONDS - t0)) s"
}

# Bumped when the template's making changes, so caches make it again.
TEMPLATE_REV=3

template() {
  [ "$(cat "$CACHE/template/.ready" 2>/dev/null)" = "$TEMPLATE_REV" ] && return 0
  local t0=$SECONDS
  rm -rf "$CACHE/template"
  (
    export WINEPREFIX=$CACHE/template
    timeout 300 "$SYSWINE/wine64" wineboot -i </dev/null >"$CACHE/template-boot.log" 2>&1 ||
      { cat "$CACHE/template-boot.log" >&2; exit 1; }
    timeout 120 "$WINESERVER" -w
    # The 32-bit DLLs, copied: the update below rewrites them in place.
    cp -a "$R/usr/lib/i386-linux-gnu/wine/i386-windows/." "$WINEPREFIX/drive_c/windows/syswow64/"
    # The 32-bit half of the prefix's set-up (wine.inf's WoW64 part), which
    # the 64-bit-only boot above could not start: without it the 32-bit
    # registry view has no ProgramFilesDir, and 32-bit programs asking it
    # for Program Files get the 64-bit folder instead of Program Files (x86).
    timeout 900 "$L/wine64" wineboot -u </dev/null >>"$CACHE/template-boot.log" 2>&1 ||
      { cat "$CACHE/template-boot.log" >&2; exit 1; }
    timeout 300 "$WINESERVER" -w
    # Then links to the unpacked DLLs where the file system allows (the same
    # bytes; Wine only reads them from here on).
    cp -al --remove-destination "$R/usr/lib/i386-linux-gnu/wine/i386-windows/." \
      "$WINEPREFIX/drive_c/windows/syswow64/" 2>/dev/null ||
      cp -a "$R/usr/lib/i386-linux-gnu/wine/i386-windows/." "$WINEPREFIX/drive_c/windows/syswow64/"
    timeout 120 "$L/wine64" reg add 'HKLM\System\CurrentControlSet\Control' /v ServicesPipeTimeout \
      /t REG_DWORD /d 1800000 /f </dev/null >>"$CACHE/template-boot.log" 2>&1
    timeout 120 "$WINESERVER" -w
    # The template's server folder; each copy gets its own.
    srv=$(cat "$WINEPREFIX/wineserver" 2>/dev/null || true)
    srv=${srv#/tmp/}
    if [[ $srv =~ ^wine-[A-Za-z0-9]+$ ]]; then rm -rf "/tmp/$srv"; fi
    rm -f "$WINEPREFIX/wineserver"
  ) || die "could not make the template prefix"
  echo "$TEMPLATE_REV" >"$CACHE/template/.ready"
  say "template prefix made in $((SECONDS - t0)) s"
}

case ${1:-} in
  prepare)
    check_version
    fetch
    unpack
    template
    ;;
  prefix)
    [ -n "${2:-}" ] || die "prefix: no folder given"
    [ -e "$CACHE/template/.ready" ] || die "prefix: run prepare first"
    # The registry and everything else copied; the two DLL folders, which
    # Wine only reads, linked where the file system allows.
    rm -rf "$2"
    mkdir -p "$2"
    tar -C "$CACHE/template" --exclude=./drive_c/windows/system32 --exclude=./drive_c/windows/syswow64 -cf - . |
      tar -C "$2" -xf -
    for d in system32 syswow64; do
      cp -al "$CACHE/template/drive_c/windows/$d" "$2/drive_c/windows/" 2>/dev/null ||
        cp -a "$CACHE/template/drive_c/windows/$d" "$2/drive_c/windows/"
    done
    ;;
  boot)
    : "${WINEPREFIX:?}"
    "$WINESERVER" -p </dev/null >/dev/null 2>&1 || [ $? -eq 2 ]
    # The private 64-bit loader boots the session, so the services it
    # starts find the 32-bit loader beside it.
    timeout 300 "$L/wine64" wineboot </dev/null >/dev/null 2>>"${TARNWICK_I686_SESSION_LOG:-$WINEPREFIX/session.log}"
    ;;
  run32) shift; exec "$L/wine" "$@" ;;
  run64) shift; exec "$L/wine64" "$@" ;;
  loader) echo "$L/wine64" ;;
  stop)
    : "${WINEPREFIX:?}"
    timeout 60 "$WINESERVER" -k </dev/null >/dev/null 2>&1 || true
    timeout 60 "$WINESERVER" -w </dev/null >/dev/null 2>&1 || true
    ;;
  *)
    sed -n '2,19p' "$0" | sed 's/^# \{0,1\}//'
    exit 2
    ;;
esac
