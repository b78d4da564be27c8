# shellcheck shell=bash
# Debian roots for the packaging tests, sourced by them (not run). A root is
# made by debootstrap once and kept in the test's cache folder as a tarball,
# which every later run unpacks afresh; the packages debootstrap downloaded
# stay in CACHE/archives. The tarball's name carries a checksum of the extra
# packages, so a test that changes its list gets a new root of its own; to
# start from nothing, remove the cache folder.
#
#   debian_mirror SUITE                   the Debian mirror of SUITE: the one
#                                         this machine's apt takes it from, or
#                                         TARNWICK_DEBIAN_MIRROR
#   debian_root_tarball VAR CACHE SUITE NAME [PACKAGES]
#                                         sets VAR to the kept root (made by
#                                         debootstrap when missing): SUITE
#                                         minbase plus the comma-separated
#                                         PACKAGES, debootstrap's log in
#                                         CACHE/logs
#   debian_root_unpack VAR TARBALL CACHE  sets VAR to a new folder below CACHE
#                                         holding the root (set before it is
#                                         filled, so a clean-up can remove it)
#   debian_root_remove DIR                removes a root, or a root being made;
#                                         never one with anything mounted below
#
# Each function that fails says what failed on stderr (as "FAIL: ...") and
# returns 1.

debian_root_fail_() { echo "FAIL: $*" >&2; return 1; }

debian_mirror() { # suite
  if [ -n "${TARNWICK_DEBIAN_MIRROR:-}" ]; then
    echo "$TARNWICK_DEBIAN_MIRROR"
    return 0
  fi
  apt-get indextargets --format '$(REPO_URI) $(CODENAME) $(ORIGIN)' 'Created-By: Packages' 2>/dev/null |
    awk -v s="$1" '$2 == s && $3 == "Debian" { print $1; exit }'
}

# True while anything is mounted at or below the folder.
debian_root_mounted_below_() {
  awk -v r="$1" '$2 == r || index($2, r "/") == 1 { found = 1 } END { exit !found }' /proc/self/mounts
}

debian_root_remove() { # dir
  [ -n "$1" ] && [ -d "$1" ] || return 0
  # Never remove a folder through which the machine's own /dev or /proc
  # might still be reached.
  if debian_root_mounted_below_ "$1"; then
    echo "left $1 in place: something is still mounted below it" >&2
    return 1
  fi
  rm -rf "$1"
}

debian_root_tarball() { # var cache suite name [packages]
  local var=$1 cache=$2 suite=$3 name=$4 packages=${5:-}
  local base tmp=$2/bootstrap.tmp logs=$2/logs mirror
  if [ -n "$packages" ]; then
    base=$cache/$suite-$name-$(echo "$packages" | cksum | cut -d' ' -f1).tar
  else
    base=$cache/$suite-$name.tar
  fi
  if [ ! -s "$base" ]; then
    mirror=$(debian_mirror "$suite")
    [ -n "$mirror" ] || debian_root_fail_ "apt names no Debian mirror of $suite here: set TARNWICK_DEBIAN_MIRROR" ||
      return 1
    mkdir -p "$cache/archives/partial" "$logs" || debian_root_fail_ "cannot create $cache" || return 1
    echo "debootstrap: $suite minbase${packages:+ with $packages} from $mirror (once; kept as $base)"
    debian_root_remove "$tmp" || return 1
    if ! debootstrap --variant=minbase ${packages:+"--include=$packages"} --cache-dir="$cache/archives" \
        "$suite" "$tmp" "$mirror" </dev/null >"$logs/debootstrap.log" 2>&1; then
      echo "--- last lines of $logs/debootstrap.log:" >&2
      tail -n 40 "$logs/debootstrap.log" >&2
      debian_root_remove "$tmp"
      debian_root_fail_ "debootstrap $suite from $mirror"
      return 1
    fi
    if ! { tar --numeric-owner -C "$tmp" -cf "$base.tmp" . && mv "$base.tmp" "$base"; }; then
      rm -f "$base.tmp"
      debian_root_remove "$tmp"
      debian_root_fail_ "could not keep the root as $base"
      return 1
    fi
    debian_root_remove "$tmp"
  fi
  printf -v "$var" %s "$base"
}

debian_root_unpack() { # var tarball cache
  local dir
  dir=$(mktemp -d "$3/root.XXXXXX") || debian_root_fail_ "mktemp below $3" || return 1
  printf -v "$1" %s "$dir"
  tar --numeric-owner -C "$dir" -xf "$2" || debian_root_fail_ "unpacking $2" || return 1
  chmod 0755 "$dir"
}
