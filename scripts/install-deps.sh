#!/usr/bin/env bash
# Installs every Debian 12 package the build and the tests need.
# Run as root (or with sudo available). Idempotent: when everything is
# already installed it only asks dpkg and returns at once.
#
# Usage: scripts/install-deps.sh [--build] [extra-package...]
#   (no --build)  everything the builds and tests need, and the extras
#   --build       only what building the program and its Debian package
#                 needs (scripts/run.sh), and the extras (scripts/bench.sh
#                 names its peers)
# RUNLEVEL=1 in the environment keeps the packages' own services from
# starting as they are installed.
set -euo pipefail

# One package per line; add new needs here.
# Building the program (native, Release) and its Debian package.
BUILD_PACKAGES=(
  cmake
  ninja-build
  g++
  libssl-dev                    # TLS to the news server (OpenSSL backend)
  dpkg-dev                      # dpkg-buildflags (hardening), dpkg-shlibdeps (dependencies)
  file                          # which of the package's files are programs
)
PACKAGES=(
  "${BUILD_PACKAGES[@]}"
  # unit tests
  googletest                    # sources in /usr/src/googletest
  openssl                       # the TLS tests' certificates
  # Windows cross builds (x86_64 runs under Wine, i686 under qemu and the
  # 32-bit Wine that scripts/wine-i686.sh unpacks, never installs)
  g++-mingw-w64-x86-64-posix
  g++-mingw-w64-i686-posix
  libz-mingw-w64                # zlib1.dll for that 32-bit Wine
  # running the Windows tests
  wine64
  wine
  # X server for the Windows GUI tests
  xvfb
  xauth
  x11-utils                     # xdpyinfo
  clang                         # fuzz targets (libFuzzer)
  libclang-rt-14-dev
  clang-format-14               # the layout check (scripts/check-format.sh)
  clang-tidy-14                 # the static analysis (scripts/check-tidy.sh)
  # newsreaders of the end-to-end test (it installs the news server itself)
  python3                       # nntplib
  tin
  neomutt                       # STARTTLS and NNTPS (snews://), driven in a pseudo-terminal
  slrn
  iproute2                      # ip netns: neomutt's NNTPS row on port 563
  haproxy                       # the load balancer of the deployment test
  libio-socket-ssl-perl         # Net::NNTP with SSL
  # the Windows setup programs and the Debian package's checks
  nsis
  lintian
  systemd                       # systemd-analyze verify of the unit
  debootstrap                   # the fresh Debian 12 of the fresh-machine test
  systemd-container             # systemd-nspawn: the package under a booted systemd
)
if [ "${1:-}" = --build ]; then
  shift
  PACKAGES=("${BUILD_PACKAGES[@]}")
fi
PACKAGES+=("$@")

is_installed() {
  [ "$(dpkg-query -W -f='${db:Status-Status}' "$1" 2>/dev/null)" = installed ]
}

missing=()
for p in "${PACKAGES[@]}"; do
  is_installed "$p" || missing+=("$p")
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all ${#PACKAGES[@]} packages present"
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
SUDO=()
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null 2>&1; then
    SUDO=(sudo)
  else
    echo "install-deps: missing packages and not root: ${missing[*]}" >&2
    exit 1
  fi
fi

export DEBIAN_FRONTEND=noninteractive
"${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -q update </dev/null
"${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive ${RUNLEVEL:+RUNLEVEL="$RUNLEVEL"} apt-get -q -y \
  -o Dpkg::Use-Pty=0 install --no-install-recommends "${missing[@]}" </dev/null

for p in "${missing[@]}"; do
  if ! is_installed "$p"; then
    echo "install-deps: $p did not install" >&2
    exit 1
  fi
done
echo "install-deps: done"
