#!/usr/bin/env python3
"""A small NNTP server with TLS for the proxy's tests (Python 3 standard library only).

Each scenario listens on its own loopback port: implicit TLS, STARTTLS, a server
without STARTTLS, each kind of bad certificate, and servers that misbehave in
or around the handshake. When every listener is up the server writes one line
per scenario, "name host port", to the file given by --out (written whole, then
renamed, so a reader never sees half of it) and to standard output.

The articles it serves are written to <certs>/articles/<number> in their exact
wire form (the 220 line through the closing dot), so a test compares what it
read through the proxy with those bytes:
  1  8-bit body (every byte value but CR, LF and NUL, and UTF-8 text)
  2  dot-stuffed lines
  3  a body over 64 KiB
  4  a small yEnc-style part (about 4 KiB)
  5  a large yEnc-style part (512 KiB)
BODY n answers with the body alone, written the way a server copies it out
of its spool: the status line, the body in writes of 16 KiB, then the
closing line on its own.
POST takes an article and answers "240 <bytes> <crc32>" (8 lower-case hex
digits, zlib's CRC-32) over the unstuffed lines with their CR LF, so an upload
can be checked byte for byte too.

Usage: fake_nntps.py --certs DIR [--out FILE] [--scenario NAME ...]
                     [--host ADDR] [--port N] [--pidfile FILE]
It runs until killed (SIGTERM) or until standard input closes when --stdin-eof
is given.
"""
import argparse
import os
import signal
import socket
import ssl
import sys
import threading
import zlib

# name: (first contact, certificate, fault)
#   first contact: "tls" (implicit TLS), "starttls" (clear greeting, STARTTLS
#   offered), "plain" (clear greeting, no STARTTLS)
SCENARIOS = {
    "implicit": ("tls", "good", None),
    "starttls": ("starttls", "good", None),
    "nostarttls": ("plain", "good", None),
    "untrusted": ("tls", "untrusted", None),
    "wrongname": ("tls", "wrongname", None),
    "expired": ("tls", "expired", None),
    # Names news.test only in the subject's CN.
    "cn-only": ("tls", "cn-only", None),
    "wildcard": ("tls", "wildcard", None),
    "starttls-untrusted": ("starttls", "untrusted", None),
    # Reads the ClientHello, then closes the connection.
    "close-handshake": ("tls", "good", "close-handshake"),
    # Reads the ClientHello, then says nothing until the client goes.
    "stall-handshake": ("tls", "good", "stall-handshake"),
    # Sends "382" and, in the same write, a line in clear before the handshake.
    "clear-after-382": ("starttls", "good", "clear-after-382"),
    # Offers STARTTLS but never answers the command.
    "stall-starttls": ("starttls", "good", "stall-starttls"),
    # Offers STARTTLS and refuses it with 580, as a server without a
    # certificate does.
    "starttls-580": ("starttls", "good", "refuse-starttls"),
    # Begins with a TLS record instead of a greeting, then says nothing
    # until the client goes.
    "tls-first": ("tls", "good", "tls-first"),
    # Speaks at most TLS 1.1.
    "tls11": ("tls", "good", "tls11"),
    # Speaks TLS 1.2 alone with one suite, so the names agreed are known.
    "tls12-suite": ("tls", "good", "tls12-suite"),
    # Leaves Nagle's rule on, as most news servers do: the small end of a
    # reply, written on its own, waits until the piece before it has been
    # acknowledged.
    "nagle": ("tls", "good", "nagle"),
    "nagle-plain": ("plain", "good", "nagle"),
    # Sends the first half of an article asked for, then ends the TCP
    # connection without close_notify.
    "cut": ("tls", "good", "cut"),
}

GREETING = b"200 Fake news server ready (posting ok)\r\n"


def part_lines(number, size):
    """Lines of 128 bytes of yEnc-style text (never a leading dot) to about `size` bytes."""
    line = (b"=ybegin part=%d " % number).ljust(126, b"y")
    return [line[:120] + b"%06d" % i for i in range(size // 128)]


def body_reply(number, wire):
    """The BODY reply for an article: its status line and the lines after the head."""
    head_end = wire.index(b"\r\n\r\n") + 4
    return b"222 %d <%d@news.test> body\r\n" % (number, number), wire[head_end:-3], b".\r\n"


def make_articles():
    eight_bit = bytes(b for b in range(1, 256) if b not in (10, 13))
    body1 = [b"8-bit body follows", eight_bit, "Grüße, ünïcödé ✓".encode("utf-8"), b""]
    body2 = [b".leading dot", b"..two dots", b".", b"..", b"middle . dot", b". ."]
    body3 = [(b"%06d " % i) + b"x" * 73 for i in range(1100)]  # 1100 * 80 bytes + CRLFs
    articles = {}
    body4 = part_lines(4, 4 * 1024)
    body5 = part_lines(5, 512 * 1024)
    for number, subject, body in ((1, b"8-bit", body1), (2, b"dots", body2), (3, b"big", body3),
                                  (4, b"small part", body4), (5, b"large part", body5)):
        head = [b"Path: fake!not-for-mail", b"From: tester@news.test",
                b"Newsgroups: test.tls", b"Subject: " + subject,
                b"Message-ID: <%d@news.test>" % number, b""]
        lines = head + body
        wire = b"220 %d <%d@news.test> article\r\n" % (number, number)
        for line in lines:
            if line.startswith(b"."):
                line = b"." + line
            wire += line + b"\r\n"
        wire += b".\r\n"
        articles[number] = wire
    return articles


class Conn:
    """Line reading that never reads past a line on a clear socket, so the
    bytes of a TLS handshake that follow a command stay in the socket."""

    def __init__(self, sock):
        self.sock = sock
        self.buf = b""
        self.tls = False

    def readline(self):
        if not self.tls:
            line = b""
            while not line.endswith(b"\n"):
                c = self.sock.recv(1)
                if not c:
                    return None
                line += c
            return line
        while b"\n" not in self.buf:
            data = self.sock.recv(65536)
            if not data:
                return None
            self.buf += data
        line, _, self.buf = self.buf.partition(b"\n")
        return line + b"\n"

    def send(self, data):
        self.sock.sendall(data)


def tls_context(certs, cert, fault):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(os.path.join(certs, cert + ".pem"), os.path.join(certs, cert + ".key"))
    if fault == "tls11":
        ctx.set_ciphers("DEFAULT:@SECLEVEL=0")
        ctx.minimum_version = ssl.TLSVersion.TLSv1
        ctx.maximum_version = ssl.TLSVersion.TLSv1_1
    if fault == "tls12-suite":
        ctx.minimum_version = ctx.maximum_version = ssl.TLSVersion.TLSv1_2
        ctx.set_ciphers("ECDHE-RSA-AES256-GCM-SHA384")
    return ctx


def drain_until_closed(sock):
    try:
        while sock.recv(4096):
            pass
    except OSError:
        pass


def serve(sock, contact, ctx, fault, articles):
    conn = Conn(sock)
    try:
        if contact == "tls":
            if fault == "tls-first":
                sock.sendall(b"\x16\x03\x03\x00\x04\x0e\x00\x00\x00")  # a ServerHelloDone record
                drain_until_closed(sock)
                return
            if fault in ("close-handshake", "stall-handshake"):
                if not sock.recv(4096):
                    return
                if fault == "stall-handshake":
                    drain_until_closed(sock)
                return
            conn.sock = ctx.wrap_socket(sock, server_side=True)
            conn.tls = True
        conn.send(GREETING)
        while True:
            line = conn.readline()
            if line is None:
                return
            words = line.strip().split()
            verb = words[0].upper() if words else b""
            if verb == b"CAPABILITIES":
                caps = b"101 Capability list:\r\nVERSION 2\r\nREADER\r\nPOST\r\n"
                if not conn.tls:
                    if contact == "starttls":
                        caps += b"STARTTLS\r\n"
                else:
                    caps += b"AUTHINFO USER\r\n"
                conn.send(caps + b".\r\n")
            elif verb == b"STARTTLS":
                if conn.tls or contact != "starttls":
                    conn.send(b"502 STARTTLS not available\r\n")
                    continue
                if fault == "stall-starttls":
                    drain_until_closed(sock)
                    return
                if fault == "refuse-starttls":
                    conn.send(b"580 Can not initiate TLS negotiation\r\n")
                    continue
                reply = b"382 Continue with TLS negotiation\r\n"
                if fault == "clear-after-382":
                    reply += b"200 injected in clear\r\n"
                conn.send(reply)
                conn.sock = ctx.wrap_socket(sock, server_side=True)
                conn.tls = True
            elif verb == b"MODE" and len(words) > 1 and words[1].upper() == b"READER":
                conn.send(b"200 Reader mode, posting permitted\r\n")
            elif verb == b"AUTHINFO" and len(words) > 1 and words[1].upper() == b"USER":
                conn.send(b"381 Password required\r\n")
            elif verb == b"AUTHINFO" and len(words) > 1 and words[1].upper() == b"PASS":
                conn.send(b"281 Authentication accepted\r\n")
            elif verb == b"ARTICLE":
                try:
                    wire = articles[int(words[1])]
                except (IndexError, ValueError, KeyError):
                    conn.send(b"423 No article with that number\r\n")
                    continue
                if fault == "cut":
                    conn.send(wire[:len(wire) // 2])
                    conn.sock.shutdown(socket.SHUT_RDWR)  # TCP's end, no close_notify
                    return
                conn.send(wire)
            elif verb == b"BODY":
                try:
                    number = int(words[1])
                    status, body, end = body_reply(number, articles[number])
                except (IndexError, ValueError, KeyError):
                    conn.send(b"423 No article with that number\r\n")
                    continue
                conn.send(status)
                for at in range(0, len(body), 16384):
                    conn.send(body[at:at + 16384])
                conn.send(end)
            elif verb == b"POST":
                conn.send(b"340 Send article\r\n")
                crc = 0
                size = 0
                while True:
                    body_line = conn.readline()
                    if body_line is None:
                        return
                    if body_line == b".\r\n":
                        break
                    if body_line.startswith(b"."):
                        body_line = body_line[1:]
                    crc = zlib.crc32(body_line, crc)
                    size += len(body_line)
                conn.send(b"240 %d %08x\r\n" % (size, crc))
            elif verb == b"QUIT":
                conn.send(b"205 Bye\r\n")
                if conn.tls:
                    try:
                        conn.sock = conn.sock.unwrap()  # sends close_notify
                    except (OSError, ssl.SSLError):
                        pass
                return
            else:
                conn.send(b"500 What?\r\n")
    except (OSError, ssl.SSLError):
        return
    finally:
        try:
            conn.sock.close()
        except OSError:
            pass
        try:
            sock.close()
        except OSError:
            pass


def listen(name, host, port, certs, articles):
    contact, cert, fault = SCENARIOS[name]
    ctx = tls_context(certs, cert, fault)
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    lsock = socket.socket(family, socket.SOCK_STREAM)
    lsock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    lsock.bind((host, port))
    lsock.listen(64)

    def accept_loop():
        while True:
            try:
                sock, _ = lsock.accept()
            except OSError:
                return
            if fault != "nagle":
                sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            threading.Thread(target=serve, args=(sock, contact, ctx, fault, articles),
                             daemon=True).start()

    threading.Thread(target=accept_loop, daemon=True).start()
    return lsock.getsockname()[1]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--certs", required=True, help="folder made by make_certs.sh")
    parser.add_argument("--out", help="file to write 'name host port' lines to")
    parser.add_argument("--scenario", action="append", choices=sorted(SCENARIOS))
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0, help="only with one --scenario")
    parser.add_argument("--pidfile")
    parser.add_argument("--stdin-eof", action="store_true", help="exit when stdin closes")
    args = parser.parse_args()
    names = args.scenario or sorted(SCENARIOS)
    if args.port and len(names) != 1:
        parser.error("--port needs exactly one --scenario")

    articles = make_articles()
    adir = os.path.join(args.certs, "articles")
    os.makedirs(adir, exist_ok=True)
    for number, wire in articles.items():
        with open(os.path.join(adir, str(number)), "wb") as f:
            f.write(wire)

    lines = []
    for name in names:
        port = listen(name, args.host, args.port, args.certs, articles)
        lines.append("%s %s %d\n" % (name, args.host, port))
    if args.pidfile:
        with open(args.pidfile, "w") as f:
            f.write("%d\n" % os.getpid())
    if args.out:
        tmp = args.out + ".tmp"
        with open(tmp, "w") as f:
            f.writelines(lines)
        os.replace(tmp, args.out)
    sys.stdout.writelines(lines)
    sys.stdout.flush()

    if args.stdin_eof:
        sys.stdin.read()
        return
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    threading.Event().wait()


if __name__ == "__main__":
    main()
