#!/usr/bin/env python3
"""TLS benchmark: the proxy beside stunnel (client mode: plain in, TLS out),
both in front of the same TLS upstream (bulk_upstream.py), in one run.

Rows: bulk throughput each way (MiB/s), the relay process's CPU seconds per
GiB, TLS handshakes per second (a new session each: connect, greeting, for
the proxy also its login), and resident memory per idle TLS session.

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
    """Sessions per second, and the relay's CPU milliseconds per session."""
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
        upstream = int(up.stdout.readline())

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

        st_port = free_port()
        conf = os.path.join(work, "stunnel.conf")
        with open(conf, "w") as f:
            f.write("foreground = yes\npid =\nsyslog = no\noutput = %s\n"
                    "[nntps]\nclient = yes\naccept = 127.0.0.1:%d\nconnect = 127.0.0.1:%d\n"
                    "verifyChain = yes\nCAfile = %s\ncheckIP = 127.0.0.1\nsslVersionMin = TLSv1.2\n"
                    % (os.path.join(work, "stunnel.log"), st_port, upstream,
                       os.path.join(work, "ca.pem")))
        st = subprocess.Popen([stunnel, conf], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
        procs.append(st)
        if not wait_port(proxy_port) or not wait_port(st_port):
            sys.exit("the proxy or stunnel did not start")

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
        hp = handshakes(proxy_port, True, upstream, args.seconds, proxy.pid)
        hs = handshakes(st_port, False, upstream, args.seconds, st.pid)
        rows.append(("handshakes/s (sequential)", hp[0], hs[0]))
        rows.append(("  CPU ms per handshake", hp[1], hs[1]))
        rows.append(("idle TLS session RSS (KiB each, %d sessions)" % args.sessions,
                     idle_memory(proxy_port, True, upstream, proxy.pid, args.sessions),
                     idle_memory(st_port, False, upstream, st.pid, args.sessions)))

        print("%-46s %12s %12s %8s" % ("TLS row", "tarnwick", "stunnel", "ratio"))
        for name, a, b in rows:
            ratio = a / b if b else float("nan")
            print("%-46s %12.2f %12.2f %8.2f" % (name, a, b, ratio))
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
