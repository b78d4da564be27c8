#!/usr/bin/env bash
# End to end behind a load balancer: Debian's haproxy (balance leastconn,
# send-proxy-v2, a health check that expects the 200 greeting) in front of
# two tarnwick processes on their own loopback addresses, both trusting
# haproxy's PROXY header, and INN's nnrpd behind them. Newsreaders from
# loopback addresses of their own:
#   - log in through haproxy and read an article back byte for byte;
#   - meet the per-client limit (1) on their real address: each proxy
#     counts the newsreader haproxy names, not haproxy;
#   - keep their session on a proxy drained by "disable server" over
#     haproxy's stats socket, while new sessions go to the other one;
# and each proxy's connection log names the real newsreaders.
#
#   bash tests/e2e/haproxy_balance.sh [BUILD_DIR]   (default build/linux-release)
#
# Needs root (it installs inn2 when missing and runs innd) and haproxy.
# Run it under the lock the other INN scripts take. Everything it starts
# runs on free loopback ports and is stopped again, by process id.
# shellcheck source=tests/e2e/inn_common.sh
. "$(dirname "${BASH_SOURCE[0]}")/inn_common.sh" || exit 1
command -v haproxy >/dev/null || die "haproxy is not installed (scripts/install-deps.sh installs it)"
inn_e2e_begin e2e balance tarnwick.e2e "${1:-}"
start_reader_nnrpd

# ---- two proxies, each on an address of its own -----------------------------------
start_proxy() { # name address port
  local store=$WORK/$1/registry
  mkdir -p "$WORK/$1"
  for setting in "ListenAddress $2" "ListenPort $3" "TargetAllowList 127.0.0.1:$NNRPD_PORT" \
    "TrustedProxies 127.0.0.1" "ClientAllowList 127.0.0.0/8" "MaxConnectionsPerClient 1"; do
    TARNWICK_REGISTRY_ROOT=$store "$TARNWICK_REG" add "$KEY" /v "${setting%% *}" /d "${setting#* }" /f >/dev/null
  done
  TARNWICK_REGISTRY_ROOT=$store "$TARNWICK" >"$WORK/$1/out" 2>"$WORK/$1/err" &
  PIDS+=($!)
  for _ in $(seq 600); do
    grep -q '^Tarnwick' "$WORK/$1/out" && break
    sleep 0.1
  done
  grep -qx "Tarnwick running on port $3" "$WORK/$1/out" || { cat "$WORK/$1/out" "$WORK/$1/err"; die "$1 did not start"; }
  say "$1 on $2:$3 (pid ${PIDS[-1]})"
}
P1_PORT=$(free_port)
P2_PORT=$(free_port)
start_proxy p1 127.0.0.2 "$P1_PORT"
start_proxy p2 127.0.0.3 "$P2_PORT"

# ---- haproxy ------------------------------------------------------------------------
HA_PORT=$(free_port)
cat >"$WORK/haproxy.cfg" <<CFG
global
    stats socket $WORK/haproxy.sock level admin
defaults
    mode tcp
    timeout connect 5s
    timeout client 10m
    timeout server 10m
    timeout check 10s
frontend news
    bind 127.0.0.1:$HA_PORT
    default_backend proxies
backend proxies
    balance leastconn
    source 127.0.0.1
    option tcp-check
    tcp-check expect rstring ^200
    tcp-check send QUIT\r\n
    server p1 127.0.0.2:$P1_PORT send-proxy-v2 check check-send-proxy inter 1s
    server p2 127.0.0.3:$P2_PORT send-proxy-v2 check check-send-proxy inter 1s
CFG
haproxy -c -f "$WORK/haproxy.cfg" >/dev/null || die "haproxy refused the configuration"
haproxy -db -f "$WORK/haproxy.cfg" >"$WORK/haproxy.log" 2>&1 &
PIDS+=($!)
wait_port "$HA_PORT" || { cat "$WORK/haproxy.log"; die "haproxy did not listen on $HA_PORT"; }
say "haproxy on port $HA_PORT (pid ${PIDS[-1]})"

# ---- the newsreaders ------------------------------------------------------------------
export INND_PORT NNRPD_PORT HA_PORT PASSWORD GROUP WORK
python3 - <<'PY' || { cat "$WORK/haproxy.log" "$WORK/p1/err" "$WORK/p2/err"; die "the newsreaders' checks failed"; }
import os, socket, sys, time

W = os.environ["WORK"]
innd, nnrpd, ha = (int(os.environ[k]) for k in ("INND_PORT", "NNRPD_PORT", "HA_PORT"))
password, group = os.environ["PASSWORD"], os.environ["GROUP"]

def fail(why):
    sys.exit("e2e: " + why)

class Reader:
    """A newsreader's connection from a loopback address of its own."""
    def __init__(self, source, port=ha):
        self.s = socket.create_connection(("127.0.0.1", port), timeout=20, source_address=(source, 0))
        self.f = self.s.makefile("rb")
    def line(self):
        return self.f.readline().decode("latin-1")
    def send(self, text):
        self.s.sendall(text.encode("latin-1") + b"\r\n")
    def ask(self, text):
        self.send(text)
        return self.line()
    def login(self, user):
        r = self.ask("AUTHINFO USER " + user)
        if r.startswith("381"): r = self.ask("AUTHINFO PASS " + password)
        return r
    def article(self, msgid):
        r = self.ask("ARTICLE " + msgid)
        if not r.startswith("220"): return None
        lines = []
        while True:
            l = self.f.readline()
            if l in (b".\r\n", b""): return b"".join(lines)
            lines.append(l)
    def close(self):
        self.f.close()
        self.s.close()

def admin(command):
    """A command over haproxy's stats socket; its answer."""
    s = socket.socket(socket.AF_UNIX)
    s.connect(os.path.join(W, "haproxy.sock"))
    s.sendall(command.encode() + b"\n")
    answer = b""
    while chunk := s.recv(65536): answer += chunk
    s.close()
    return answer.decode()

def health_checked(server):
    """Waits until a health check of the server has passed: it greeted with 200."""
    for _ in range(300):
        rows = admin("show stat").splitlines()
        head = rows[0].lstrip("# ").split(",")
        for row in rows[1:]:
            f = dict(zip(head, row.split(",")))
            if f.get("pxname") == "proxies" and f.get("svname") == server and f.get("check_status") == "L7OK":
                return True
        time.sleep(0.1)
    return False

for p in ("p1", "p2"):
    if not health_checked(p): fail("haproxy's health check did not find " + p + " up")
print("e2e: haproxy's health checks see both proxies greet with 200")

# An article, posted straight to innd.
msgid = "<tarnwick-balance.%d.%d@example.test>" % (os.getpid(), time.time())
feed = Reader("127.0.0.1", innd)
feed.line()
if not feed.ask("IHAVE " + msgid).startswith("335"): fail("innd refused IHAVE")
body = "First line.\r\n..a dot-stuffed line\r\nlast line\r\n"
feed.s.sendall(("Path: e2e!not-for-mail\r\nFrom: t@example.test\r\nNewsgroups: %s\r\nSubject: balance\r\n"
                "Message-ID: %s\r\nDate: %s\r\n\r\n%s.\r\n" %
                (group, msgid, time.strftime("%a, %d %b %Y %H:%M:%S +0000", time.gmtime()), body)).encode())
if not feed.line().startswith("235"): fail("innd did not take the article")
feed.close()

def read_through(r, user="reader#127.0.0.1:%d" % nnrpd):
    greeting = r.line()
    if not greeting.startswith("200"): return "greeting " + greeting
    reply = r.login(user)
    if not reply.startswith("281"): return "login " + reply
    for _ in range(50):
        text = r.article(msgid)
        if text: return text
        time.sleep(0.1)
    return "no article"

direct = Reader("127.0.0.1", nnrpd)
expected = read_through(direct, "reader")
direct.close()
if not isinstance(expected, bytes): fail("nnrpd itself: " + expected)

# One newsreader on each proxy (leastconn spreads them), reading.
a = Reader("127.0.0.4")
got = read_through(a)
if got != expected: fail("the article through haproxy differs: %r" % (got,))
b = Reader("127.0.0.5")
if read_through(b) != expected: fail("the second newsreader could not read")
print("e2e: two newsreaders read %s through haproxy, byte for byte" % msgid)

# The first newsreader's next connection reaches a proxy where it has its
# one session already (each proxy has one session now): refused there for
# its own address, while a third newsreader is still served.
c = Reader("127.0.0.4")
refusal = c.line()
if not refusal.startswith("400 ") or "your address" not in refusal:
    fail("the per-client limit did not hold on the real address: %r" % refusal)
c.close()
d = Reader("127.0.0.6")
if not d.line().startswith("200"): fail("another newsreader was refused")
d.close()
print("e2e: the per-client limit holds on the newsreaders' own addresses")

# Drain p1: its session goes on, new sessions go to p2.
def served_by(reader_address):
    for p in ("p1", "p2"):
        if (" client=%s:" % reader_address) in open(os.path.join(W, p, "err")).read(): return p
    return None

admin("disable server proxies/p1")  # in force once answered
for addr in ("127.0.0.7", "127.0.0.8", "127.0.0.9"):
    r = Reader(addr)
    if read_through(r) != expected: fail("a new session after the drain could not read")
    r.send("QUIT")
    r.line()
    r.close()
for addr in ("127.0.0.7", "127.0.0.8", "127.0.0.9"):
    for _ in range(100):
        if served_by(addr): break
        time.sleep(0.1)
    if served_by(addr) != "p2": fail("a new session after the drain went to %s" % served_by(addr))
for r in (a, b):
    if r.article(msgid) != expected: fail("a session was dropped by the drain")
print("e2e: p1 drained: its session goes on, three new sessions went to p2")
for r in (a, b):
    r.send("QUIT")
    r.line()
    r.close()
PY

# Each proxy's log names the real newsreaders, never haproxy's address.
# (A session's line follows its end: waited for.)
for p in p1 p2; do
  for _ in $(seq 100); do
    grep -q ' client=127.0.0.[45]:.* user="reader' "$WORK/$p/err" && break
    sleep 0.1
  done
  grep -q ' client=127.0.0.[45]:.* user="reader' "$WORK/$p/err" || { cat "$WORK/$p/err"; die "$p logged no real newsreader"; }
  if grep ' user="reader' "$WORK/$p/err" | grep -q ' client=127.0.0.1:'; then
    cat "$WORK/$p/err"; die "$p logged haproxy as a newsreader"
  fi
done
say "both proxies' connection logs name the real newsreaders"
say "passed"
