#!/usr/bin/env python3
"""TLS benchmark: the proxy beside stunnel (client mode: plain in, TLS out),
both in front of the same TLS upstream (bulk_upstream.py), in one run.

Rows: bulk throughput each way (MiB/s), the relay process's CPU seconds per
GiB, TLS handshakes per second with the relay's CPU milliseconds per
handshake, and resident memory per idle TLS session.

Handshakes: stunnel connects and hands on the upstream's greeting; the proxy
also takes the NNTP login first (it learns the server from it), so its
sessions are one round trip longer. The proxy's sessions are therefore also
run to the upstream's plain port with the same login, and the difference is
the handshake alone: "login taken out". stunnel runs without session
resumption, as the proxy never resumes; a second stunnel with resumption on
(its default) gives the rows marked "resumed".

Usage: tls_bench.py BUILD_DIR [--mib N] [--sessions N] [--seconds S]
BUILD_DIR holds control/tarnwick and control/tarnwick-reg (linux-release).
Needs stunnel4 (bench/tls/run.sh installs it). Every process it starts is
stopped by its pid at the end.
"""
import argparse
import os
import shutil
import socket
import subprocess
import sys
import tempfile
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


def open_session(port, login, upstream):
    """A session through a relay, ready for bulk commands."""
    s = socket.create_connection(("127.0.0.1", port))
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    r = Line(s)
    r.readline()  # proxy: its own greeting; stunnel: the upstream's
    if login:
        s.sendall(b"AUTHINFO USER bench#127.0.0.1:%d\r\n" % upstream)
        line = r.readline()
        if not line.startswith(b"381"):
            raise RuntimeError("login failed: %r" % line)
    return s, r


def bulk(port, login, upstream, size, pid, direction):
    s, r = open_session(port, login, upstream)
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


def handshakes(port, login, upstream, seconds, pid):
    """Sessions per second, and the relay's CPU milliseconds per session
    (each session: connect, greeting, for the proxy its login, close)."""
    n = 0
    end = time.perf_counter() + seconds
    cpu0 = cpu_seconds(pid)
    t0 = time.perf_counter()
    while time.perf_counter() < end:
        s, _ = open_session(port, login, upstream)
        s.close()
        n += 1
    rate = n / (time.perf_counter() - t0)
    time.sleep(0.2)  # the last session's end is counted too
    return rate, (cpu_seconds(pid) - cpu0) * 1000 / n


def idle_memory(port, login, upstream, pid, count):
    time.sleep(0.5)
    before = rss_kib(pid)
    held = [open_session(port, login, upstream) for _ in range(count)]
    time.sleep(1.0)
    after = rss_kib(pid)
    for s, _ in held:
        s.close()
    return (after - before) / count


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--mib", type=int, default=512)
    ap.add_argument("--sessions", type=int, default=200)
    ap.add_argument("--seconds", type=float, default=3.0)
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
        upstream, plain_upstream = (int(x) for x in up.stdout.readline().split())

        # The proxy with its settings in a private store.
        env = dict(os.environ, TARNWICK_REGISTRY_ROOT=os.path.join(work, "registry"))
        proxy_port = free_port()
        reg = os.path.join(args.build, "control/tarnwick-reg")
        for name, value in (("ListenPort", str(proxy_port)), ("TargetAllowList", "127.0.0.1"),
                            ("TlsPorts", str(upstream)), ("TlsCaFile", os.path.join(work, "ca.pem")),
                            ("ConnectionLog", "0"), ("ListenAddress", "127.0.0.1")):
            subprocess.run([reg, "add", KEY, "/v", name, "/d", value, "/f"], env=env, check=True,
                           stdout=subprocess.DEVNULL)
        proxy = subprocess.Popen([os.path.join(args.build, "control/tarnwick")], env=env,
                                 stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
        procs.append(proxy)

        st, st_port = start_stunnel(stunnel, work, "full", upstream, resume=False)
        procs.append(st)
        st_resumed, st_resumed_port = start_stunnel(stunnel, work, "resumed", upstream, resume=True)
        procs.append(st_resumed)
        if not wait_port(proxy_port) or not wait_port(st_port) or not wait_port(st_resumed_port):
            sys.exit("the proxy or stunnel did not start")
        ours = [p.pid for p in procs] + [os.getpid()]
        busy0, ours0, wall0 = machine_busy(), sum(cpu_seconds(p) for p in ours), time.time()
        load0 = os.getloadavg()[0]

        size = args.mib << 20
        rows = []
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

        wall = time.time() - wall0
        tick = os.sysconf("SC_CLK_TCK")
        others = ((machine_busy() - busy0) / tick - (sum(cpu_seconds(p) for p in ours) - ours0)) / wall
        print("%-46s %12s %12s %8s" % ("TLS row", "tarnwick", "stunnel", "ratio"))
        for name, a, b in rows:
            if name.startswith("  proxy:") or name.startswith("  stunnel resumed"):
                print("%-46s %12.2f %12.2f" % (name, a, b))
                continue
            ratio = a / b if b else float("nan")
            print("%-46s %12.2f %12.2f %8.2f" % (name, a, b, ratio))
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
