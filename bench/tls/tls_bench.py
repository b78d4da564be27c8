#!/usr/bin/env python3
"""TLS benchmark: the proxy beside stunnel (client mode: plain in, TLS out),
both in front of the same TLS upstream (bulk_upstream.py), in one run.

Rows: bulk throughput each way (MiB/s), the relay process's CPU seconds per
GiB, many requests over TLS (a downloader's articles per second: request,
large reply read whole and hashed, next request; on one connection and on
20 at once, with the median milliseconds per article), TLS handshakes per
second with the relay's CPU milliseconds per handshake, and resident memory
per idle TLS session.

Requests go to an upstream listener that leaves Nagle's rule on and writes
each reply in pieces, as most news servers do, so that a relay which lets
the system delay its acknowledgements shows it (about 40 ms per article on
Linux). The same requests made directly over TLS are shown for reference.

Handshakes: stunnel connects and hands on the upstream's greeting; the proxy
also takes the NNTP login first (it learns the server from it), so its
sessions are one round trip longer. The proxy's sessions are therefore also
run to the upstream's plain port with the same login, and the difference is
the handshake alone: "login taken out". stunnel runs without session
resumption, as the proxy never resumes; a second stunnel with resumption on
(its default) gives the rows marked "resumed".

As a TLS server (TLS from the newsreader): the proxy's TLS listener beside
stunnel in server mode, both presenting the same certificate. Handshakes
per second with the relay's CPU milliseconds per handshake (each session:
handshake, greeting, for the proxy its login to the upstream's plain port,
as stunnel connects there too; the proxy's greeting alone is shown as
well), TLS-to-TLS bulk throughput each way with CPU seconds per GiB, and
resident memory per idle TLS-to-TLS session. stunnel needs two services
for TLS on both legs (server, then client into the upstream); both run in
one process, whose CPU is counted.

Usage: tls_bench.py BUILD_DIR [--mib N] [--sessions N] [--seconds S]
                    [--articles N] [--article-kib N] [--no-server]
                    [--server-only] [--before OTHER_BUILD_DIR]
--before runs a second proxy from another build (an older one, say) beside
the first in the rows as a TLS server, alternated with it, in a column of
its own: a change is measured before and after in one run.
BUILD_DIR holds control/tarnwick and control/tarnwick-reg (linux-release).
Needs stunnel4 (bench/tls/run.sh installs it). Every process it starts is
stopped by its pid at the end.
"""
import argparse
import hashlib
import os
import shutil
import socket
import ssl
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
KEY = r"HKLM\Software\Brindlecote\Tarnwick\Settings"


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    tick = os.sysconf("SC_CLK_TCK")
    return (int(fields[11]) + int(fields[12])) / tick


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def machine_busy():
    """CPU jiffies spent by the whole machine so far (all CPUs)."""
    with open("/proc/stat") as f:
        fields = [int(x) for x in f.readline().split()[1:]]
    idle = fields[3] + fields[4]
    return sum(fields[:8]) - idle


def wait_port(port, timeout=20):
    end = time.time() + timeout
    while time.time() < end:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return True
        except OSError:
            time.sleep(0.05)
    return False


class Line:
    def __init__(self, sock):
        self.sock = sock
        self.buf = b""

    def readline(self):
        while b"\n" not in self.buf:
            data = self.sock.recv(65536)
            if not data:
                raise EOFError("closed")
            self.buf += data
        line, _, self.buf = self.buf.partition(b"\n")
        return line + b"\n"


def start_stunnel(stunnel, work, name, upstream, resume):
    port = free_port()
    conf = os.path.join(work, "stunnel-%s.conf" % name)
    with open(conf, "w") as f:
        f.write("foreground = yes\npid =\nsyslog = no\noutput = %s\n"
                "[nntps]\nclient = yes\naccept = 127.0.0.1:%d\nconnect = 127.0.0.1:%d\n"
                "verifyChain = yes\nCAfile = %s\ncheckIP = 127.0.0.1\nsslVersionMin = TLSv1.2\n"
                "sessionResume = %s\n"
                % (os.path.join(work, "stunnel-%s.log" % name), port, upstream,
                   os.path.join(work, "ca.pem"), "yes" if resume else "no"))
    proc = subprocess.Popen([stunnel, conf], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    return proc, port


def start_stunnel_server(stunnel, work, upstream_tls, upstream_plain):
    """stunnel in server mode with the proxy's certificate: one service
    into the upstream's plain port, and one into its TLS port through a
    client service of the same process."""
    tls_port, tls_tls_port, inner = free_port(), free_port(), free_port()
    conf = os.path.join(work, "stunnel-server.conf")
    with open(conf, "w") as f:
        f.write("foreground = yes\npid =\nsyslog = no\noutput = %s\n"
                "[toplain]\naccept = 127.0.0.1:%d\nconnect = 127.0.0.1:%d\ncert = %s\nkey = %s\n"
                "sslVersionMin = TLSv1.2\nsessionResume = no\n"
                "[totls]\naccept = 127.0.0.1:%d\nconnect = 127.0.0.1:%d\ncert = %s\nkey = %s\n"
                "sslVersionMin = TLSv1.2\nsessionResume = no\n"
                "[inner]\nclient = yes\naccept = 127.0.0.1:%d\nconnect = 127.0.0.1:%d\n"
                "verifyChain = yes\nCAfile = %s\ncheckIP = 127.0.0.1\nsslVersionMin = TLSv1.2\n"
                "sessionResume = no\n"
                % (os.path.join(work, "stunnel-server.log"), tls_port, upstream_plain,
                   os.path.join(work, "good.pem"), os.path.join(work, "good.key"),
                   tls_tls_port, inner, os.path.join(work, "good.pem"), os.path.join(work, "good.key"),
                   inner, upstream_tls, os.path.join(work, "ca.pem")))
    proc = subprocess.Popen([stunnel, conf], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    return proc, tls_port, tls_tls_port


# The newsreader's TLS: the test CA trusted, the certificate checked, no
# resumption (every session a full handshake).
_reader_ctx = {}


def reader_context(work):
    if work not in _reader_ctx:
        ctx = ssl.create_default_context(cafile=os.path.join(work, "ca.pem"))
        ctx.options |= ssl.OP_NO_TICKET
        _reader_ctx[work] = ctx
    return _reader_ctx[work]


def open_session(port, login, upstream, tls_work=None):
    """A session through a relay, ready for bulk commands; with `tls_work`
    the newsreader's leg is TLS, trusting that folder's CA."""
    s = socket.create_connection(("127.0.0.1", port))
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    if tls_work:
        s = reader_context(tls_work).wrap_socket(s, server_hostname="127.0.0.1")
    r = Line(s)
    r.readline()  # proxy: its own greeting; stunnel: the upstream's
    if login:
        s.sendall(b"AUTHINFO USER bench#127.0.0.1:%d\r\n" % upstream)
        line = r.readline()
        if not line.startswith(b"381"):
            raise RuntimeError("login failed: %r" % line)
    return s, r


def bulk(port, login, upstream, size, pid, direction, tls_work=None):
    s, r = open_session(port, login, upstream, tls_work)
    view = bytearray(1 << 20)
    cpu0 = cpu_seconds(pid)
    t0 = time.perf_counter()
    if direction == "down":
        s.sendall(b"DOWN %d\r\n" % size)
        left = size - len(r.buf)
        r.buf = b""
        while left > 0:
            n = s.recv_into(view, min(left, len(view)))
            if not n:
                raise RuntimeError("closed early")
            left -= n
    else:
        s.sendall(b"UP %d\r\n" % size)
        if not r.readline().startswith(b"340"):
            raise RuntimeError("no 340")
        chunk = b"y" * (1 << 20)
        left = size
        while left > 0:
            n = min(left, len(chunk))
            s.sendall(chunk[:n])
            left -= n
        if not r.readline().startswith(b"240"):
            raise RuntimeError("no 240")
    t1 = time.perf_counter()
    cpu1 = cpu_seconds(pid)
    s.close()
    mib_s = size / (1 << 20) / (t1 - t0)
    cpu_gib = (cpu1 - cpu0) / (size / (1 << 30))
    return mib_s, cpu_gib


def fetch_articles(s, r, size, count, times):
    """BODY requests one after the other, each reply read whole and hashed
    as a downloader decodes while it reads; each one's milliseconds go to
    `times`."""
    view = bytearray(1 << 16)
    for _ in range(count):
        t0 = time.perf_counter()
        s.sendall(b"BODY %d\r\n" % size)
        h = hashlib.sha256()
        tail = b""
        if r.buf:
            h.update(r.buf)
            tail, r.buf = r.buf[-5:], b""
        while tail != b"\r\n.\r\n":
            n = s.recv_into(view)
            if not n:
                raise RuntimeError("closed early")
            h.update(view[:n])
            tail = (tail + bytes(view[max(0, n - 5):n]))[-5:]
        times.append((time.perf_counter() - t0) * 1000)


def direct_session(port, ca):
    s = socket.create_connection(("127.0.0.1", port))
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    s = ssl.create_default_context(cafile=ca).wrap_socket(s, server_hostname="127.0.0.1")
    r = Line(s)
    r.readline()
    return s, r


def requests(opener, size, count, connections):
    """Articles per second over `connections` sessions at once, each
    fetching `count` articles of `size` bytes one after the other, and the
    median and 90th percentile of the milliseconds per article."""
    sessions = [opener() for _ in range(connections)]
    times = []
    errors = []

    def run(s, r):
        try:
            fetch_articles(s, r, size, count, times)
        except (OSError, RuntimeError) as e:
            errors.append(e)

    threads = [threading.Thread(target=run, args=sr) for sr in sessions]
    t0 = time.perf_counter()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    wall = time.perf_counter() - t0
    for s, _ in sessions:
        s.close()
    if errors:
        raise RuntimeError("a request session failed: %s" % errors[0])
    times.sort()
    return count * connections / wall, statistics.median(times), times[len(times) * 9 // 10]


def handshakes(port, login, upstream, seconds, pid, tls_work=None):
    """Sessions per second, and the relay's CPU milliseconds per session
    (each session: connect, greeting, for the proxy its login, close)."""
    n = 0
    end = time.perf_counter() + seconds
    cpu0 = cpu_seconds(pid)
    t0 = time.perf_counter()
    while time.perf_counter() < end:
        s, _ = open_session(port, login, upstream, tls_work)
        s.close()
        n += 1
    rate = n / (time.perf_counter() - t0)
    time.sleep(0.2)  # the last session's end is counted too
    return rate, (cpu_seconds(pid) - cpu0) * 1000 / n


def idle_memory(port, login, upstream, pid, count, tls_work=None):
    time.sleep(0.5)
    before = rss_kib(pid)
    held = [open_session(port, login, upstream, tls_work) for _ in range(count)]
    time.sleep(1.0)
    after = rss_kib(pid)
    for s, _ in held:
        s.close()
    return (after - before) / count


def start_proxy(build, work, store, upstream, nagle_upstream):
    """The proxy of `build` with its settings in a private store of its own."""
    env = dict(os.environ, TARNWICK_REGISTRY_ROOT=os.path.join(work, store))
    port, tls_port = free_port(), free_port()
    reg = os.path.join(build, "control/tarnwick-reg")
    os.chmod(os.path.join(work, "good.key"), 0o600)
    for name, value in (("ListenPort", str(port)), ("TargetAllowList", "127.0.0.1"),
                        ("TlsPorts", "%d, %d" % (upstream, nagle_upstream)),
                        ("TlsCaFile", os.path.join(work, "ca.pem")),
                        ("ConnectionLog", "0"), ("ListenAddress", "127.0.0.1"),
                        ("TlsListenPort", str(tls_port)),
                        ("TlsCertificateFile", os.path.join(work, "good.pem")),
                        ("TlsKeyFile", os.path.join(work, "good.key"))):
        subprocess.run([reg, "add", KEY, "/v", name, "/d", value, "/f"], env=env, check=True,
                       stdout=subprocess.DEVNULL)
    proc = subprocess.Popen([os.path.join(build, "control/tarnwick")], env=env,
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
    return proc, port, tls_port


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--mib", type=int, default=512)
    ap.add_argument("--sessions", type=int, default=200)
    ap.add_argument("--seconds", type=float, default=3.0)
    ap.add_argument("--articles", type=int, default=200, help="articles per request run")
    ap.add_argument("--article-kib", type=int, default=768)
    ap.add_argument("--no-server", action="store_true", help="leave out the rows as a TLS server")
    ap.add_argument("--server-only", action="store_true", help="only the rows as a TLS server")
    ap.add_argument("--before", metavar="BUILD",
                    help="another build of the proxy, measured beside it in the rows as a TLS server")
    args = ap.parse_args()
    stunnel = shutil.which("stunnel4") or shutil.which("stunnel")
    if not stunnel:
        sys.exit("stunnel4 is not installed (bench/tls/run.sh installs it)")

    work = tempfile.mkdtemp(prefix="tarnwick-tlsbench.")
    procs = []
    try:
        subprocess.run(["bash", os.path.join(ROOT, "tests/support/tls/make_certs.sh"), work],
                       check=True, stdout=subprocess.DEVNULL)
        up = subprocess.Popen([sys.executable, os.path.join(HERE, "bulk_upstream.py"),
                               os.path.join(work, "good.pem"), os.path.join(work, "good.key")],
                              stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
        procs.append(up)
        upstream, plain_upstream, nagle_upstream = (int(x) for x in up.stdout.readline().split())

        proxy, proxy_port, proxy_tls_port = start_proxy(args.build, work, "registry", upstream,
                                                         nagle_upstream)
        procs.append(proxy)
        before = None
        if args.before:
            before = start_proxy(args.before, work, "registry-before", upstream, nagle_upstream)
            procs.append(before[0])

        st, st_port = start_stunnel(stunnel, work, "full", upstream, resume=False)
        procs.append(st)
        st_resumed, st_resumed_port = start_stunnel(stunnel, work, "resumed", upstream, resume=True)
        procs.append(st_resumed)
        st_nagle, st_nagle_port = start_stunnel(stunnel, work, "requests", nagle_upstream, resume=False)
        procs.append(st_nagle)
        st_server, st_server_port, st_server_tls_port = start_stunnel_server(stunnel, work, upstream,
                                                                             plain_upstream)
        procs.append(st_server)
        if before and not all(wait_port(p) for p in before[1:]):
            sys.exit("the proxy of --before did not start")
        if not all(wait_port(p) for p in (proxy_port, proxy_tls_port, st_port, st_resumed_port, st_nagle_port,
                                           st_server_port, st_server_tls_port)):
            sys.exit("the proxy or stunnel did not start")
        ours = [p.pid for p in procs] + [os.getpid()]
        busy0, ours0, wall0 = machine_busy(), sum(cpu_seconds(p) for p in ours), time.time()
        load0 = os.getloadavg()[0]

        size = args.mib << 20
        rows = []
        if not args.server_only:
            for direction in ("down", "up"):
                # Alternate the two relays so machine load falls on both alike.
                p = s = (0.0, 0.0)
                best_p, best_s = None, None
                for _ in range(2):
                    p = bulk(proxy_port, True, upstream, size, proxy.pid, direction)
                    s = bulk(st_port, False, upstream, size, st.pid, direction)
                    best_p = p if best_p is None or p[0] > best_p[0] else best_p
                    best_s = s if best_s is None or s[0] > best_s[0] else best_s
                rows.append(("bulk %s (MiB/s)" % ("server->reader" if direction == "down" else "reader->server"),
                             best_p[0], best_s[0]))
                rows.append(("  CPU s/GiB %s" % direction, best_p[1], best_s[1]))
            # Many requests: one connection, then 20 at once; alternated too.
            article = args.article_kib << 10
            for connections in (1, 20):
                count = max(1, args.articles // connections)
                best_p = best_s = best_d = None
                for _ in range(2):
                    p = requests(lambda: open_session(proxy_port, True, nagle_upstream), article, count, connections)
                    s = requests(lambda: open_session(st_nagle_port, False, nagle_upstream), article, count,
                                 connections)
                    d = requests(lambda: direct_session(nagle_upstream, os.path.join(work, "ca.pem")), article,
                                 count, connections)
                    best_p = p if best_p is None or p[0] > best_p[0] else best_p
                    best_s = s if best_s is None or s[0] > best_s[0] else best_s
                    best_d = d if best_d is None or d[0] > best_d[0] else best_d
                rows.append(("requests over TLS, %d conn. (articles/s, %d KiB)" % (connections, args.article_kib),
                             best_p[0], best_s[0]))
                rows.append(("  median ms per article, %d conn." % connections, best_p[1], best_s[1]))
                rows.append(("  90th percentile ms per article, %d conn." % connections, best_p[2], best_s[2]))
                rows.append(("  direct TLS: articles/s, median ms, %d conn." % connections, best_d[0], best_d[1]))
            # Sequential sessions, alternated as the bulk rows are.
            hp = hplain = hs = hr = None
            for _ in range(2):
                runs = (handshakes(proxy_port, True, upstream, args.seconds, proxy.pid),
                        handshakes(proxy_port, True, plain_upstream, args.seconds, proxy.pid),
                        handshakes(st_port, False, upstream, args.seconds, st.pid),
                        handshakes(st_resumed_port, False, upstream, args.seconds, st_resumed.pid))
                best = lambda old, new: new if old is None or new[0] > old[0] else old
                hp, hplain = best(hp, runs[0]), best(hplain, runs[1])
                hs, hr = best(hs, runs[2]), best(hr, runs[3])
            rows.append(("handshakes/s (sequential, with login)", hp[0], hs[0]))
            rows.append(("  CPU ms per handshake (with login)", hp[1], hs[1]))
            # The login's share, measured against the plain upstream, taken out.
            tls_only = 1.0 / (1.0 / hp[0] - 1.0 / hplain[0]) if hp[0] < hplain[0] else float("nan")
            rows.append(("handshakes/s (login taken out)", tls_only, hs[0]))
            rows.append(("  CPU ms per handshake (login taken out)", hp[1] - hplain[1], hs[1]))
            rows.append(("  proxy: the same sessions in clear /s, CPU ms", hplain[0], hplain[1]))
            rows.append(("  stunnel resumed: handshakes/s, CPU ms", hr[0], hr[1]))
            rows.append(("idle TLS session RSS (KiB each, %d sessions)" % args.sessions,
                         idle_memory(proxy_port, True, upstream, proxy.pid, args.sessions),
                         idle_memory(st_port, False, upstream, st.pid, args.sessions)))

        if not args.no_server:
            # TLS from the newsreader: handshakes (stunnel connects the
            # upstream's plain port, the proxy logs in there), alternated;
            # the build of --before, when given, takes its turn as well.
            best = lambda old, new: new if old is None or new[0] > old[0] else old
            # stunnel's sessions are also run with the proxy's login sent
            # through them (the upstream answers it alike), so that both
            # sides' sessions hold the same exchanges.
            sp = sg = ss = sl = sb = None
            for _ in range(2):
                runs = (handshakes(proxy_tls_port, True, plain_upstream, args.seconds, proxy.pid, work),
                        handshakes(proxy_tls_port, False, plain_upstream, args.seconds, proxy.pid, work),
                        handshakes(st_server_port, False, plain_upstream, args.seconds, st_server.pid, work),
                        handshakes(st_server_port, True, plain_upstream, args.seconds, st_server.pid, work))
                sp, sg, ss, sl = best(sp, runs[0]), best(sg, runs[1]), best(ss, runs[2]), best(sl, runs[3])
                if before:
                    sb = best(sb, handshakes(before[2], True, plain_upstream, args.seconds, before[0].pid,
                                             work))
            rows.append(("server: handshakes/s (to a plain upstream)", sp[0], ss[0]) + ((sb[0],) if sb else ()))
            rows.append(("  server: CPU ms per handshake", sp[1], ss[1]) + ((sb[1],) if sb else ()))
            rows.append(("  proxy: handshake and greeting alone /s, CPU ms", sg[0], sg[1]))
            rows.append(("server: handshakes/s (the same login on both)", sp[0], sl[0]))
            rows.append(("  server: CPU ms per handshake (same login)", sp[1], sl[1]))
            for direction in ("down", "up"):
                best_p = best_s = best_b = None
                for _ in range(2):
                    best_p = best(best_p, bulk(proxy_tls_port, True, upstream, size, proxy.pid, direction, work))
                    best_s = best(best_s, bulk(st_server_tls_port, False, upstream, size, st_server.pid,
                                               direction, work))
                    if before:
                        best_b = best(best_b, bulk(before[2], True, upstream, size, before[0].pid, direction,
                                                   work))
                rows.append(("TLS-to-TLS bulk %s (MiB/s)" % ("server->reader" if direction == "down"
                                                            else "reader->server"), best_p[0], best_s[0])
                            + ((best_b[0],) if best_b else ()))
                rows.append(("  TLS-to-TLS CPU s/GiB %s" % direction, best_p[1], best_s[1])
                            + ((best_b[1],) if best_b else ()))
            rows.append(("idle TLS-to-TLS session RSS (KiB each, %d)" % args.sessions,
                         idle_memory(proxy_tls_port, True, upstream, proxy.pid, args.sessions, work),
                         idle_memory(st_server_tls_port, False, upstream, st_server.pid, args.sessions, work))
                        + ((idle_memory(before[2], True, upstream, before[0].pid, args.sessions, work),)
                           if before else ()))

        wall = time.time() - wall0
        tick = os.sysconf("SC_CLK_TCK")
        others = ((machine_busy() - busy0) / tick - (sum(cpu_seconds(p) for p in ours) - ours0)) / wall
        print("%-46s %12s %12s %8s" % ("TLS row", "tarnwick", "stunnel", "ratio")
              + ("   %12s" % "before" if before else ""))
        for row in rows:
            name, a, b = row[:3]
            if name.startswith(("  proxy:", "  stunnel resumed", "  direct TLS")):
                print("%-46s %12.2f %12.2f" % (name, a, b))
                continue
            ratio = a / b if b else float("nan")
            print("%-46s %12.2f %12.2f %8.2f" % (name, a, b, ratio)
                  + ("   %12.2f" % row[3] if len(row) > 3 else ""))
        print("machine: %d CPUs, load average %.1f at the start and %.1f at the end; other "
              "processes kept %.2f CPUs busy on average over %.0f s"
              % (os.cpu_count(), load0, os.getloadavg()[0], max(0.0, others), wall))
    finally:
        for p in reversed(procs):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
