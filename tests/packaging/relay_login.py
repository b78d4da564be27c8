#!/usr/bin/env python3
"""One newsreader login through an installed proxy, on loopback.

Usage: relay_login.py PROXY_PORT

Plays both ends: a news server on a free loopback port, and a newsreader
that connects to the proxy, logs in as alice#127.0.0.1:<server port> and
exchanges the password and one command through the relay. Exits 0 when
every line arrived as sent, 1 with the first difference otherwise. Every
wait is bounded (30 s).
"""
import socket
import sys

TIMEOUT = 30.0


def read_line(sock, buffer):
    while b"\r\n" not in buffer[0]:
        chunk = sock.recv(4096)
        if not chunk:
            raise AssertionError("connection closed, had %r" % buffer[0])
        buffer[0] += chunk
    line, _, rest = buffer[0].partition(b"\r\n")
    buffer[0] = rest
    return line.decode("latin-1")


def expect(what, got, want):
    if got != want:
        raise AssertionError("%s: got %r, want %r" % (what, got, want))


def main():
    proxy_port = int(sys.argv[1])
    news = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    news.bind(("127.0.0.1", 0))
    news.listen(1)
    news.settimeout(TIMEOUT)
    news_port = news.getsockname()[1]

    reader = socket.create_connection(("127.0.0.1", proxy_port), timeout=TIMEOUT)
    rbuf = [b""]
    greeting = read_line(reader, rbuf)
    if not greeting.startswith("200 "):
        raise AssertionError("greeting: %r" % greeting)
    reader.sendall(b"AUTHINFO USER alice#127.0.0.1:%d\r\n" % news_port)

    server, _ = news.accept()
    server.settimeout(TIMEOUT)
    sbuf = [b""]
    server.sendall(b"200 news.example ready\r\n")
    expect("login at the server", read_line(server, sbuf), "AUTHINFO USER alice")
    server.sendall(b"381 PASS required\r\n")
    expect("reply at the newsreader", read_line(reader, rbuf), "381 PASS required")
    reader.sendall(b"AUTHINFO PASS secret\r\nGROUP misc.test\r\n")
    expect("password at the server", read_line(server, sbuf), "AUTHINFO PASS secret")
    expect("command at the server", read_line(server, sbuf), "GROUP misc.test")
    server.sendall(b"281 Ok\r\n211 3 1 3 misc.test\r\n")
    expect("reply at the newsreader", read_line(reader, rbuf), "281 Ok")
    expect("reply at the newsreader", read_line(reader, rbuf), "211 3 1 3 misc.test")
    reader.close()
    server.close()
    news.close()
    print("relay_login: a login relayed through port %d" % proxy_port)


if __name__ == "__main__":
    try:
        main()
    except (AssertionError, OSError) as e:
        print("relay_login: %s" % e, file=sys.stderr)
        sys.exit(1)
