#!/usr/bin/env bash
# Starts and stops the TLS test fixture: certificates (make_certs.sh) and the
# fake news server (fake_nntps.py) with every scenario on loopback.
#
#   fixture.sh start DIR   make DIR, the certificates, start the server; prints
#                          the line to export (TARNWICK_TLS_FIXTURE=DIR)
#   fixture.sh stop DIR    stop the server started for DIR (by its pid)
#
# The tests read TARNWICK_TLS_FIXTURE: DIR/ca.pem and the other certificates,
# DIR/servers ("name host port" per scenario) and DIR/articles/<n>. Under Wine,
# give the tests the folder in Windows form (winepath -w DIR).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
cmd=${1:?usage: fixture.sh start|stop DIR}
dir=${2:?usage: fixture.sh start|stop DIR}

case $cmd in
  start)
    mkdir -p "$dir"
    # A server left by an interrupted run goes first (ours: its pid file).
    if [ -f "$dir/server.pid" ]; then
      read -r old <"$dir/server.pid" || true
      if [ -n "${old:-}" ] && grep -q fake_nntps "/proc/$old/cmdline" 2>/dev/null; then
        kill "$old" 2>/dev/null || true
      fi
      rm -f "$dir/server.pid"
    fi
    # A folder from an older script lacks the newer certificates: all anew.
    for cert in good.pem untrusted.pem wrongname.pem expired.pem cn-only.pem wildcard.pem good.pfx encrypted.key; do
      [ -f "$dir/$cert" ] || { bash "$here/make_certs.sh" "$dir" >/dev/null; break; }
    done
    rm -f "$dir/servers"
    python3 "$here/fake_nntps.py" --certs "$dir" --out "$dir/servers" \
      --pidfile "$dir/server.pid" </dev/null >"$dir/server.log" 2>&1 &
    pid=$!
    # Wait for the listeners (the file appears whole once all are up).
    for _ in $(seq 1 200); do
      [ -f "$dir/servers" ] && break
      kill -0 "$pid" 2>/dev/null || { cat "$dir/server.log" >&2; exit 1; }
      sleep 0.05
    done
    [ -f "$dir/servers" ] || { echo "fake server did not start" >&2; kill "$pid"; exit 1; }
    echo "$pid" >"$dir/server.pid"
    echo "TARNWICK_TLS_FIXTURE=$dir"
    ;;
  stop)
    if [ -f "$dir/server.pid" ]; then
      read -r pid <"$dir/server.pid"
      kill "$pid" 2>/dev/null || true
      rm -f "$dir/server.pid"
    fi
    ;;
  *) echo "usage: fixture.sh start|stop DIR" >&2; exit 2 ;;
esac
