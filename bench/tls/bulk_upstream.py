#!/usr/bin/env python3
"""A TLS news server for the TLS benchmark (Python 3 standard library only).

Greets with 200, answers AUTHINFO USER with 381, and moves bulk bytes:
"DOWN n" sends n bytes, "UP n" answers 340, takes n bytes and answers 240.
"BODY n" answers as a news server does: a 222 line, n bytes of body lines
in writes of 16 KiB, then the closing line on its own. QUIT closes.
Listens three times: with TLS, in clear with the same dialogue (so that
the cost of a session without the handshake can be told apart), and with
TLS again leaving Nagle's rule on, as most news servers do (the other two
send without delay). Prints the three ports on one line of standard
output; runs until killed.
Usage: bulk_upstream.py CERT KEY
"""
import socket
import ssl
import sys
import threading

CHUNK = b"x" * (256 * 1024)
LINE = b"=y" + b"b" * 126 + b"\r\n"
BODY = LINE * (8 * 1024 * 1024 // len(LINE))


def serve(sock, ctx):
    try:
        s = ctx.wrap_socket(sock, server_side=True) if ctx else sock
        s.sendall(b"200 bench upstream ready\r\n")
        buf = b""
        while True:
            while b"\n" not in buf:
                data = s.recv(65536)
                if not data:
                    return
                buf += data
            line, _, buf = buf.partition(b"\n")
            words = line.split()
            verb = words[0].upper() if words else b""
            if verb == b"AUTHINFO":
                s.sendall(b"381 more\r\n")
            elif verb == b"DOWN":
                left = int(words[1])
                while left > 0:
                    n = min(left, len(CHUNK))
                    s.sendall(CHUNK[:n])
                    left -= n
            elif verb == b"BODY":
                body = BODY[:int(words[1]) // len(LINE) * len(LINE)]
                s.sendall(b"222 0 <bench@upstream> body\r\n")
                for at in range(0, len(body), 16384):
                    s.sendall(body[at:at + 16384])
                s.sendall(b".\r\n")
            elif verb == b"UP":
                left = int(words[1]) - len(buf)
                buf = b""
                s.sendall(b"340 go\r\n")
                view = bytearray(1 << 20)
                while left > 0:
                    n = s.recv_into(view, min(left, len(view)))
                    if not n:
                        return
                    left -= n
                s.sendall(b"240 done\r\n")
            elif verb == b"QUIT":
                s.sendall(b"205 bye\r\n")
                return
            else:
                s.sendall(b"500 what\r\n")
    except (OSError, ssl.SSLError, ValueError, IndexError):
        pass
    finally:
        sock.close()


def listen():
    lsock = socket.socket()
    lsock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    lsock.bind(("127.0.0.1", 0))
    lsock.listen(512)
    return lsock


def accept_loop(lsock, ctx, nodelay=True):
    while True:
        sock, _ = lsock.accept()
        if nodelay:
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        threading.Thread(target=serve, args=(sock, ctx), daemon=True).start()


def main():
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(sys.argv[1], sys.argv[2])
    tls, plain, nagle = listen(), listen(), listen()
    print(tls.getsockname()[1], plain.getsockname()[1], nagle.getsockname()[1], flush=True)
    threading.Thread(target=accept_loop, args=(plain, None), daemon=True).start()
    threading.Thread(target=accept_loop, args=(nagle, ctx, False), daemon=True).start()
    accept_loop(tls, ctx)


if __name__ == "__main__":
    main()
