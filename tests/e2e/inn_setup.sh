#!/usr/bin/env bash
# The INN set-up the end-to-end scripts share (each sources it; needs
# root): installing inn2, free loopback ports, innd for the spool, the
# reader's password and access for nnrpd, nnrpd itself, and stopping what
# the script started. The functions use the caller's NEWSBIN, WORK, PIDS,
# INND_PID, say and die.
#
# inn2's package configuration fails on a host name without a domain, so
# INN gets a domain and the configuration is finished afterwards.
ensure_inn2() { # say-function
  [ "$(dpkg-query -W -f='${db:Status-Status}' inn2 2>/dev/null)" = installed ] && return 0
  "$1" "installing inn2"
  DEBIAN_FRONTEND=noninteractive apt-get -q update </dev/null >/dev/null
  DEBIAN_FRONTEND=noninteractive apt-get -q -y -o Dpkg::Use-Pty=0 install --no-install-recommends inn2 </dev/null || true
  if ! grep -q '^domain:' /etc/news/inn.conf; then
    sed -i 's/^#*domain:.*/domain:                      example.test/' /etc/news/inn.conf
  fi
  DEBIAN_FRONTEND=noninteractive dpkg --configure -a </dev/null
  [ "$(dpkg-query -W -f='${db:Status-Status}' inn2)" = installed ]
}

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

wait_port() { # port [network namespace]: up to 10 s for something to listen there
  for _ in $(seq 100); do
    ${2:+ip netns exec "$2"} python3 -c 'import socket,sys; socket.create_connection(("127.0.0.1",int(sys.argv[1])),1).close()' "$1" \
      2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

# Uses the running innd, or starts one on a free port (INND_PID, stopped by
# stop_started); sets INND_PORT. An innd this script started elsewhere
# listens on the port it left in INN's run folder, not on inn.conf's.
start_innd() {
  local port_file
  port_file="$("$NEWSBIN/innconfval" pathrun)/tarnwick-e2e.port"
  if "$NEWSBIN/ctlinnd" -t 5 mode >/dev/null 2>&1; then
    INND_PORT=$("$NEWSBIN/innconfval" port)
    if [ -s "$port_file" ] && wait_port "$(cat "$port_file")"; then INND_PORT=$(cat "$port_file"); fi
    wait_port "$INND_PORT" || die "innd runs, but nothing listens on its port $INND_PORT"
    say "using the running innd on port $INND_PORT"
  else
    INND_PORT=$(free_port)
    setsid "$NEWSBIN/innd" -f -P "$INND_PORT" </dev/null >"$WORK/innd.log" 2>&1 &
    INND_PID=$!
    PIDS+=("$INND_PID")
    wait_port "$INND_PORT" || { cat "$WORK/innd.log"; die "innd did not listen on $INND_PORT"; }
    echo "$INND_PORT" >"$port_file" 2>/dev/null || true
    say "innd on port $INND_PORT (pid $INND_PID)"
  fi
}

# The reader server's login: user "reader" with a new PASSWORD, checked by
# ckpasswd ($WORK/passwd), reading and posting everywhere
# ($WORK/readers.conf).
make_reader_login() {
  PASSWORD=s3cret-$$
  perl -e 'print "reader:", crypt($ARGV[0], q($6$tarnwick$)), "\n"' "$PASSWORD" >"$WORK/passwd"
  chmod 644 "$WORK/passwd"
  cat >"$WORK/readers.conf" <<CONF
auth "e2e" {
    hosts: "*"
    auth: "ckpasswd -f $WORK/passwd"
}
access "e2e" {
    users: "reader"
    newsgroups: "*"
    access: "RP"
}
CONF
  chmod 644 "$WORK/readers.conf"
}

# nnrpd's own inn.conf: the machine's, without a refusal for the load of a
# busy test machine (nnrpd greets with 400 above its load limit); further
# lines may follow it in the same file.
make_nnrpd_conf() { # file
  grep -v -e '^tls' -e '^nnrpdloadlimit' /etc/news/inn.conf >"$1"
  echo "nnrpdloadlimit: 0" >>"$1"
  chmod 644 "$1"
}

# An nnrpd of its own on a loopback port, with the given inn.conf and
# WORK/readers.conf (further nnrpd options may follow, such as -S); its id
# joins PIDS, its output WORK/nnrpd.log. With NETNS set it runs in that
# network namespace.
start_nnrpd() { # inn.conf port [nnrpd options]
  local conf=$1 port=$2
  shift 2
  INNCONF=$conf ${NETNS:+ip netns exec "$NETNS"} "$NEWSBIN/nnrpd" -D -f -b 127.0.0.1 -p "$port" "$@" \
    -c "$WORK/readers.conf" </dev/null >>"$WORK/nnrpd.log" 2>&1 &
  PIDS+=($!)
  wait_port "$port" "${NETNS:-}" || { cat "$WORK/nnrpd.log"; die "nnrpd did not listen on $port"; }
}

# Stops what the script started: innd by ctlinnd (it then closes its files
# cleanly), every process in PIDS by its id (at last with SIGKILL), and
# removes WORK.
stop_started() { # reason given to innd
  local pid
  if [ -n "$INND_PID" ] && kill -0 "$INND_PID" 2>/dev/null; then
    "$NEWSBIN/ctlinnd" -t 10 shutdown "$1" >/dev/null 2>&1 || true
    rm -f "$("$NEWSBIN/innconfval" pathrun)/tarnwick-e2e.port"
  fi
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do
    for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
  done
  rm -rf "$WORK"
}
