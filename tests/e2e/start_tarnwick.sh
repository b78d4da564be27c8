#!/usr/bin/env bash
# Starts the built POSIX program for the end-to-end scripts (which source
# this file) and waits for its first status line; reloads it. It uses the
# caller's TARNWICK, WORK, PIDS and die; the program's output goes to
# $WORK/tarnwick.out and $WORK/tarnwick.err. A busy machine can take a while
# to start a program, so the wait is long; it ends as soon as the program
# reports, or exits. With NETNS set it runs in that network namespace.
start_tarnwick() { # port
  ${NETNS:+ip netns exec "$NETNS"} "$TARNWICK" >"$WORK/tarnwick.out" 2>"$WORK/tarnwick.err" &
  local pid=$!
  PIDS+=("$pid")
  for _ in $(seq 600); do
    grep -q '^Tarnwick' "$WORK/tarnwick.out" && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  grep -qx "Tarnwick running on port $1" "$WORK/tarnwick.out" ||
    { cat "$WORK/tarnwick.out" "$WORK/tarnwick.err"; die "tarnwick did not start"; }
}

# Sends the program (the last one started) SIGHUP and waits until it has
# reported running again: its status line for the nth time.
reload_tarnwick() { # n
  kill -HUP "${PIDS[-1]}"
  for _ in $(seq 100); do [ "$(grep -c "running on port" "$WORK/tarnwick.out")" -ge "$1" ] && break; sleep 0.1; done
  [ "$(grep -c "running on port" "$WORK/tarnwick.out")" -ge "$1" ] ||
    { cat "$WORK/tarnwick.out" "$WORK/tarnwick.err"; die "tarnwick did not reload"; }
}
