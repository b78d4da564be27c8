#!/usr/bin/env bash
# End to end over TLS: INN's nnrpd with a certificate from a test CA (made
# by tests/support/tls/make_certs.sh), once with TLS from the first byte and
# once offering STARTTLS, reached through the built tarnwick by Python's
# nntplib in clear. Articles with 8-bit bytes, dot-stuffed lines and a body
# over 64 KiB are read through the proxy over both kinds of TLS and must be
# the ones posted, line for line; an untrusted certificate gives its line.
# Then large yEnc-style parts are fetched one by one with BODY, as a
# downloader does, directly over TLS and through the proxy: the proxy must
# keep about the direct time per part (a stall of tens of milliseconds on
# many parts fails; under Wine, whose sockets keep the host's delayed
# acknowledgements whatever the program asks, the times are only shown).
#
#   bash tests/e2e/inn_tls.sh [BUILD_DIR]      (default build/linux-release)
#
# A BUILD_DIR of a Windows build (control/tarnwick.exe) runs that program
# under Wine, inside the Wine session of scripts/test.sh (WINEPREFIX and
# TARNWICK_WINE set, the session booted): its settings go into the
# registry's 32-bit view, TlsCaFile names the test CA by its Z: path (the
# prefix's certificate store is not touched), the program serves as the
# Windows service (/install /silent, started by the Service Control
# Manager) and its connection log is read from ProgramData. The service,
# the settings and the log files it made are removed again at the end.
#
# Needs root; installs inn2 when missing. nnrpd reads a private copy of
# inn.conf (INNCONF) naming the test certificate; the machine's INN
# configuration and trust store are not touched. Everything started here
# runs on free loopback ports and is stopped by process id.
# shellcheck source=tests/e2e/inn_common.sh
. "$(dirname "${BASH_SOURCE[0]}")/inn_common.sh" || exit 1
FAILED_RUN=0
die() { FAILED_RUN=1; echo "e2e-tls: FAILED: $*" >&2; exit 1; }
inn_e2e_begin --windows e2e-tls e2e-tls tarnwick.e2e.tls "${1:-}"
if [ "$WINDOWS" = 1 ]; then
  W=${TARNWICK_WINE:?a Windows build runs inside the Wine session of scripts/test.sh}
  : "${WINEPREFIX:?a Windows build runs inside the Wine session of scripts/test.sh}"
  SERVICE=TarnwickService
  LOG_DIR=$WINEPREFIX/drive_c/ProgramData/Brindlecote/Tarnwick
fi
e2e_cleanup() { [ "$WINDOWS" = 1 ] && windows_cleanup; }

# ---- the Windows program under Wine -------------------------------------------
# A Windows program of the session; its output goes to a file, never a pipe
# (a pipe would be inherited by the session's services).
win() { (cd "$WORK" && timeout 120 "$W" "$@" </dev/null >"$WORK/win.out" 2>>"$WORK/wine.log"); }
winpath() { echo "Z:$(readlink -f "$1" | tr / '\\')"; }
service_state() { win sc query "$SERVICE" && tr -d '\r' <"$WORK/win.out" | sed -n 's/.*STATE *: *[0-9]* *\([A-Z_]*\).*/\1/p'; }
wait_state() { # state
  for _ in $(seq 300); do [ "$(service_state)" = "$1" ] && return 0; sleep 0.2; done
  return 1
}
SETTINGS_WERE_THERE=1
LOG_DIR_WAS_THERE=1
INSTALLED=0
windows_cleanup() {
  if [ "$INSTALLED" = 1 ]; then
    win sc stop "$SERVICE" || true
    wait_state STOPPED || echo "e2e-tls: the service did not stop" >&2
    win "$(winpath "$TARNWICK")" /uninstall /silent || echo "e2e-tls: /uninstall /silent failed" >&2
  fi
  if [ "$SETTINGS_WERE_THERE" = 0 ]; then win reg delete 'HKLM\Software\Brindlecote' /f /reg:32 || true; fi
  if [ "$LOG_DIR_WAS_THERE" = 0 ]; then rm -rf "$LOG_DIR"; fi
  if [ -s "$WORK/wine.log" ] && [ "$FAILED_RUN" = 1 ]; then
    echo "--- Wine output:"; tail -n 40 "$WORK/wine.log"
  fi
  return 0
}
if [ "$WINDOWS" = 1 ]; then
  win sc query "$SERVICE" && die "the service is installed already"
  win reg query 'HKLM\Software\Brindlecote' /reg:32 || SETTINGS_WERE_THERE=0
  [ -d "$LOG_DIR" ] || LOG_DIR_WAS_THERE=0
fi

# ---- certificates and INN ---------------------------------------------------
bash "$ROOT/tests/support/tls/make_certs.sh" "$WORK/certs" >/dev/null
chown news "$WORK/certs/good.key" "$WORK/certs/untrusted.key" 2>/dev/null || true
chmod 600 "$WORK/certs/good.key" "$WORK/certs/untrusted.key"
chmod 755 "$WORK/certs"

make_reader_login

# nnrpd's own inn.conf with the test certificate.
mk_innconf() { # cert-name file
  make_nnrpd_conf "$2"
  { echo "tlscertfile: $WORK/certs/$1.pem"; echo "tlskeyfile: $WORK/certs/$1.key"
    echo "tlscafile: $WORK/certs/ca.pem"; } >>"$2"
  chmod 644 "$2"
}
mk_innconf good "$WORK/inn.conf"
mk_innconf untrusted "$WORK/inn-untrusted.conf"
IMPLICIT_PORT=$(free_port); start_nnrpd "$WORK/inn.conf" "$IMPLICIT_PORT" -S
STARTTLS_PORT=$(free_port); start_nnrpd "$WORK/inn.conf" "$STARTTLS_PORT"
UNTRUSTED_PORT=$(free_port); start_nnrpd "$WORK/inn-untrusted.conf" "$UNTRUSTED_PORT" -S
say "nnrpd: implicit TLS on $IMPLICIT_PORT, STARTTLS on $STARTTLS_PORT, untrusted on $UNTRUSTED_PORT"

# ---- the proxy ---------------------------------------------------------------
PROXY_PORT=$(free_port)
if [ "$WINDOWS" = 1 ]; then
  # The program keeps its settings in the 32-bit view whichever build it is.
  reg() { win reg add "$KEY" /v "$1" /t REG_SZ /d "$2" /f /reg:32 || die "reg add $1"; }
  CA_FILE=$(winpath "$WORK/certs/ca.pem")
else
  use_private_settings
  CA_FILE=$WORK/certs/ca.pem
fi
reg ListenPort "$PROXY_PORT"
reg TargetAllowList "127.0.0.1:$IMPLICIT_PORT 127.0.0.1:$STARTTLS_PORT 127.0.0.1:$UNTRUSTED_PORT"
reg TlsPorts "$IMPLICIT_PORT, $UNTRUSTED_PORT"
reg UpstreamStartTls require
reg TlsCaFile "$CA_FILE"
reg StandardReplies 1
if [ "$WINDOWS" = 1 ]; then
  INSTALLED=1
  win "$(winpath "$TARNWICK")" /install /silent || die "/install /silent failed"
  win sc start "$SERVICE" || die "sc start failed: $(tr -d '\r' <"$WORK/win.out")"
  wait_state RUNNING || die "the service is not running: $(service_state)"
  wait_port "$PROXY_PORT" || die "the service does not listen on $PROXY_PORT"
  say "tarnwick.exe as the service under Wine on port $PROXY_PORT"
else
  start_tarnwick "$PROXY_PORT"
  say "tarnwick on port $PROXY_PORT"
fi

# ---- post, then read through the proxy over both kinds of TLS ---------------
export INND_PORT IMPLICIT_PORT STARTTLS_PORT UNTRUSTED_PORT PROXY_PORT PASSWORD GROUP
python3 -W ignore - <<'PY' || die "the TLS read check failed"
import email.utils, nntplib, os, sys, time
env = os.environ
group, password, proxy = env["GROUP"], env["PASSWORD"], int(env["PROXY_PORT"])
stamp = "%d.%d" % (os.getpid(), time.time())
bodies = {
    "8bit": [b"eight-bit: \xe4\xf6\xfc \xc3\xa4\xc3\xb6 " + bytes(range(0x80, 0x100)), b"last line"],
    "dots": [b".leading dot", b"..two dots", b".", b"", b"trailing blanks   ", b"end"],
    "big": [(b"%06d " % i) + b"z" * 90 for i in range(800)],  # about 77 KiB
}
posted = {}
feed = nntplib.NNTP("127.0.0.1", int(env["INND_PORT"]), readermode=False, timeout=20)
for name, body in bodies.items():
    msgid = "<tarnwick-tls-%s.%s@example.test>" % (name, stamp)
    head = [b"Path: e2e.example.test!not-for-mail", b"From: Tester <tester@example.test>",
            b"Newsgroups: " + group.encode(), b"Subject: TLS end-to-end " + name.encode(),
            b"Message-ID: " + msgid.encode(), b"Date: " + email.utils.formatdate().encode()]
    feed.ihave(msgid, head + [b""] + body)
    posted[msgid] = body
feed.quit()

def read_all(port):
    user = "reader#127.0.0.1:%d" % port
    with nntplib.NNTP("127.0.0.1", proxy, user=user, password=password, timeout=30) as c:
        out = {}
        for msgid in posted:
            for _ in range(50):
                try:
                    out[msgid] = c.body(msgid)[1].lines
                    break
                except nntplib.NNTPTemporaryError:
                    time.sleep(0.1)
        return out

for port, kind in ((int(env["IMPLICIT_PORT"]), "implicit TLS"), (int(env["STARTTLS_PORT"]), "STARTTLS")):
    got = read_all(port)
    for msgid, body in posted.items():
        if got.get(msgid) != body:
            sys.exit("e2e-tls: %s through %s came back changed" % (msgid, kind))
    print("e2e-tls: %d articles read through the proxy over %s, identical (largest %d bytes)"
          % (len(got), kind, max(sum(len(l) + 2 for l in b) for b in got.values())))

try:
    read_all(int(env["UNTRUSTED_PORT"]))
    sys.exit("e2e-tls: a login went through to an untrusted certificate")
except nntplib.NNTPError as e:
    if "is not trusted" not in str(e):
        sys.exit("e2e-tls: unexpected refusal: %s" % e)
    print("e2e-tls: untrusted certificate refused: %s" % str(e).strip())
PY

# ---- a downloader's pace: large parts one by one, direct and through the proxy
export CA_PEM=$WORK/certs/ca.pem WINDOWS
python3 -W ignore - <<'PY' || die "the pace check failed"
import email.utils, hashlib, nntplib, os, socket, ssl, statistics, sys, time
env = os.environ
group, password, proxy = env["GROUP"], env["PASSWORD"], int(env["PROXY_PORT"])
port, count = int(env["IMPLICIT_PORT"]), 16
stamp = "%d.%d" % (os.getpid(), time.time())
ids = []
feed = nntplib.NNTP("127.0.0.1", int(env["INND_PORT"]), readermode=False, timeout=60)
for i in range(count):
    msgid = "<tarnwick-tls-part%d.%s@example.test>" % (i, stamp)
    line = (b"=y%05d " % i) + bytes(33 + (i * 7 + k) % 90 for k in range(120))
    head = [b"Path: e2e.example.test!not-for-mail", b"From: Tester <tester@example.test>",
            b"Newsgroups: " + group.encode(), b"Subject: TLS end-to-end part %d" % i,
            b"Message-ID: " + msgid.encode(), b"Date: " + email.utils.formatdate().encode()]
    feed.ihave(msgid, head + [b""] + [line] * 5900)  # about 740 KiB
    ids.append(msgid)
feed.quit()

class Reader:
    def __init__(self, sock):
        self.s, self.buf = sock, b""
    def line(self):
        while b"\n" not in self.buf:
            data = self.s.recv(65536)
            if not data:
                raise EOFError("closed")
            self.buf += data
        line, _, self.buf = self.buf.partition(b"\n")
        return line
    def cmd(self, text):
        self.s.sendall(text.encode() + b"\r\n")
        return self.line()
    def body(self, msgid):
        """The body's hash, taken while it is read, as a downloader decodes."""
        for _ in range(50):
            status = self.cmd("BODY " + msgid)
            if status.startswith(b"222"):
                break
            time.sleep(0.1)  # not yet visible to nnrpd
        else:
            raise RuntimeError("BODY %s: %r" % (msgid, status))
        h, tail = hashlib.sha256(), b""
        while True:
            data, self.buf = (self.buf, b"") if self.buf else (self.s.recv(65536), b"")
            if not data:
                raise EOFError("closed")
            h.update(data)
            tail = (tail + data)[-5:]
            if tail == b"\r\n.\r\n":
                return h.hexdigest()

def session(direct):
    s = socket.create_connection(("127.0.0.1", port if direct else proxy), timeout=60)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    if direct:
        s = ssl.create_default_context(cafile=env["CA_PEM"]).wrap_socket(s, server_hostname="127.0.0.1")
    r = Reader(s)
    r.line()
    user = "reader" if direct else "reader#127.0.0.1:%d" % port
    if not r.cmd("AUTHINFO USER " + user).startswith(b"381") or \
            not r.cmd("AUTHINFO PASS " + password).startswith(b"281"):
        raise RuntimeError("login failed")
    return r

readers = {True: session(True), False: session(False)}
for r in readers.values():
    r.body(ids[0])  # both connections warm
times, hashes = {True: [], False: []}, {True: [], False: []}
for msgid in ids:  # in turn, so that the machine's load falls on both alike
    for direct in (True, False):
        t0 = time.perf_counter()
        hashes[direct].append(readers[direct].body(msgid))
        times[direct].append((time.perf_counter() - t0) * 1000)
if hashes[True] != hashes[False]:
    sys.exit("e2e-tls: a part came through the proxy changed")
d, p = sorted(times[True]), sorted(times[False])
limit = 3 * statistics.median(d) + 30
slow = lambda t: sum(x > limit for x in t)
print("e2e-tls: %d parts of %d KiB one by one: direct median %.1f ms (max %.1f), through the proxy "
      "median %.1f ms (max %.1f); over %.0f ms: direct %d, proxy %d"
      % (count, 740, statistics.median(d), d[-1], statistics.median(p), p[-1], limit, slow(d), slow(p)))
# A stall hits many parts; the direct reader's own slow parts are allowed for.
if env["WINDOWS"] != "1" and slow(p) > slow(d) + max(1, count // 10):
    sys.exit("e2e-tls: parts through the proxy stall")
PY

if [ "$WINDOWS" = 1 ]; then
  win sc stop "$SERVICE" || die "sc stop failed"
  wait_state STOPPED || die "the service did not stop: $(service_state)"
  cat "$LOG_DIR"/connections-*.log >"$WORK/connections.log" 2>/dev/null ||
    die "no connection log in $LOG_DIR"
else
  kill -TERM "${PIDS[-1]}"
  wait "${PIDS[-1]}" || die "tarnwick exited with status $?"
  cp "$WORK/tarnwick.err" "$WORK/connections.log"
fi
if grep -qF -- "$PASSWORD" "$WORK/connections.log"; then die "the password reached the connection log"; fi
grep -q 'failed="\[EIdTlsError\] Certificate for 127.0.0.1 is not trusted' "$WORK/connections.log" ||
  { cat "$WORK/connections.log"; die "the connection log does not name the TLS failure"; }
say "passed"
