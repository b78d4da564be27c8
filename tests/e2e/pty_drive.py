"""Drives an interactive newsreader (neomutt, slrn) in a pseudo-terminal
for the end-to-end scripts: they start the program, wait for a text to
show on its screen, type keys and wait for it to end. Screen output is
matched with the terminal's control sequences taken out; every wait has a
generous deadline (a busy machine is slow) and ends early when the program
exits. What the program drew is kept in a log for the failure message."""

import fcntl
import os
import pty
import re
import select
import signal
import struct
import termios
import time

_CONTROL = re.compile(rb"\x1b\[[0-9;?>=]*[ -/]*[@-~]|\x1b\][^\x07]*\x07|\x1b[()][0-9A-Za-z]|\x1b[=>78]|[\x00-\x08\x0e-\x1f]")


class Ended(Exception):
    """The program exited, or a wait ran out: the message says which."""


class Terminal:
    def __init__(self, argv, env, log, rows=50, cols=200):
        self.log = log
        self.raw = b""
        self.seen = 0  # offset in text() up to which earlier waits matched
        self.status = None
        pid, fd = pty.fork()
        if pid == 0:
            try:
                os.execvpe(argv[0], argv, env)
            finally:
                os._exit(127)
        fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", rows, cols, 0, 0))
        self.pid, self.fd = pid, fd

    def text(self):
        return _CONTROL.sub(b"", self.raw).replace(b"\r", b"").decode("utf-8", "replace")

    def _keep(self):
        with open(self.log, "wb") as f:
            f.write(self.raw)

    def _read(self, until):
        """Reads what the program draws until the deadline; False once it exited."""
        r, _, _ = select.select([self.fd], [], [], max(0.0, until - time.monotonic()))
        if r:
            try:
                data = os.read(self.fd, 65536)
            except OSError:  # the pseudo-terminal closes when the program exits
                data = b""
            if data:
                self.raw += data
                return True
            self._reap(block=True)
            return False
        return True

    def _reap(self, block):
        if self.status is None:
            pid, status = os.waitpid(self.pid, 0 if block else os.WNOHANG)
            if pid:
                self.status = os.waitstatus_to_exitcode(status)
        self._keep()

    def expect(self, *patterns, timeout=90):
        """Waits for the first of the patterns (regular expressions) to show
        after what earlier waits matched; returns its index."""
        until = time.monotonic() + timeout
        compiled = [re.compile(p) for p in patterns]
        while True:
            text = self.text()
            found = [(m.start(), i, m) for i, c in enumerate(compiled) if (m := c.search(text, self.seen))]
            if found:
                _, i, m = min(found, key=lambda f: (f[0], f[1]))
                self.seen = m.end()
                self._keep()
                return i
            if self.status is not None or time.monotonic() >= until:
                break
            if not self._read(until):
                continue
        self._keep()
        why = "exited with status %s" % self.status if self.status is not None else "did not show it in %d s" % timeout
        raise Ended("waited for %s; the program %s; its screen ended with:\n%s"
                    % (" or ".join(repr(p) for p in patterns), why, self.text()[-1500:]))

    def send(self, keys):
        os.write(self.fd, keys.encode())

    def wait_exit(self, timeout=90):
        until = time.monotonic() + timeout
        while self.status is None and time.monotonic() < until:
            self._read(until)
        if self.status is None:
            self.stop()
            raise Ended("the program did not exit in %d s; its screen ended with:\n%s" % (timeout, self.text()[-1500:]))
        return self.status

    def stop(self):
        if self.status is None:
            try:
                os.kill(self.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            self._reap(block=True)
