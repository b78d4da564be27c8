#!/usr/bin/env python3
"""Prints a TCP port that nothing listens on at 127.0.0.1.

Usage: free_port.py [low]
With "low", a port below 1024 (for a test of the capability to bind one);
otherwise one the system picks.
"""
import socket
import sys


def free(port):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        s.bind(("127.0.0.1", port))
        return s.getsockname()[1]
    except OSError:
        return None
    finally:
        s.close()


if len(sys.argv) > 1 and sys.argv[1] == "low":
    for candidate in range(1000, 600, -1):
        if free(candidate):
            print(candidate)
            sys.exit(0)
    sys.exit(1)
print(free(0))
