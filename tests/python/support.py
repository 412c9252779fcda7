"""What the Python tests share: the build's libraries (SVCKIT32_LIBDIR, which
CTest sets to the build's bin directory), a registry of the test's own with
libraries registered into it, a host configuration, loopback clients, and
pumping the message loop until something has happened."""

import os
import socket
import subprocess
import sys
import tempfile
import time

BIN = os.environ.get("SVCKIT32_LIBDIR", "")
SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
EXAMPLES = os.path.join(SOURCE, "python", "examples")
if not BIN or not os.path.exists(os.path.join(BIN, "regsvr")):
    sys.exit(f"set SVCKIT32_LIBDIR to the build's bin directory (now {BIN!r})")

HOST_CONFIG = ("[contexts]\n0 = Zero User\n12 = Jane Doe\n")


class Sandbox:
    """A temporary directory with a registry holding `libraries` (file names
    in the build's bin directory) and a host configuration."""

    def __init__(self, libraries=("libsvckit32.so",), host_config=HOST_CONFIG):
        self._dir = tempfile.TemporaryDirectory(prefix="svckit32-python-")
        self.registry = os.path.join(self._dir.name, "registry")
        self.config = os.path.join(self._dir.name, "host.conf")
        with open(self.config, "w") as f:
            f.write(host_config)
        for library in libraries:
            subprocess.run([os.path.join(BIN, "regsvr"), os.path.join(BIN, library)], check=True,
                           env=dict(os.environ, AUTOMATION_REGISTRY=self.registry),
                           stdout=subprocess.DEVNULL)

    def environment(self):
        return dict(os.environ, AUTOMATION_REGISTRY=self.registry, MXHOST_CONF=self.config,
                    PYTHONPATH=os.path.join(SOURCE, "python"), SVCKIT32_LIBDIR=BIN)

    def enter(self):
        """This process uses the sandbox from now on."""
        os.environ["AUTOMATION_REGISTRY"] = self.registry
        os.environ["MXHOST_CONF"] = self.config

    def cleanup(self):
        self._dir.cleanup()


def mapped(name):
    """Whether a library of that file name is mapped into this process."""
    with open("/proc/self/maps") as f:
        return any(line.rstrip().endswith("/" + name) for line in f)


class Peer:
    """A loopback TCP client; waiting pumps `wait` (the message loop of an
    in-process service, or a short sleep for a service in another process)."""

    def __init__(self, port, wait=None):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=5)
        self.sock.setblocking(False)
        self.wait = wait or (lambda: time.sleep(0.005))
        self.buffer = b""
        self.closed = False

    def say(self, line, end=b"\r\n"):
        data = (line.encode("cp1252") if isinstance(line, str) else line) + end
        self._send(data)

    def _send(self, data):
        while data:
            try:
                n = self.sock.send(data)
                data = data[n:]
            except BlockingIOError:
                self.wait()

    def _receive(self):
        try:
            got = self.sock.recv(65536)
        except BlockingIOError:
            return False
        except ConnectionResetError:
            got = b""
        if not got:
            self.closed = True
        self.buffer += got
        return True

    def hear(self, timeout=5.0):
        """The next line without its CR LF, as bytes; None when none came in time."""
        deadline = time.monotonic() + timeout
        while b"\r\n" not in self.buffer:
            if self.closed or time.monotonic() > deadline:
                return None
            if not self._receive():
                self.wait()
        line, self.buffer = self.buffer.split(b"\r\n", 1)
        return line

    def hear_text(self, timeout=5.0):
        line = self.hear(timeout)
        return None if line is None else line.decode("cp1252")

    def hears_the_end(self, timeout=5.0):
        deadline = time.monotonic() + timeout
        while not self.closed and time.monotonic() < deadline:
            if not self._receive():
                self.wait()
        return self.closed

    def quiet_for(self, seconds):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline and not self.closed:
            if not self._receive():
                self.wait()
        return self.buffer == b""

    def close(self):
        self.sock.close()


def pump_until(condition, timeout=5.0):
    """Pumps the message loop until condition() holds; whether it did."""
    from svckit32 import loop
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            return False
        loop.pump(10)
    return True


class Program:
    """A Python program run as a child with the sandbox's environment; its
    standard output read line by line."""

    def __init__(self, sandbox, argv):
        self.process = subprocess.Popen([sys.executable, *argv], env=sandbox.environment(),
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        os.set_blocking(self.process.stdout.fileno(), False)
        self.lines = []
        self._pending = b""

    def _drain(self):
        try:
            got = self.process.stdout.read()
        except BlockingIOError:
            got = None
        if got:
            self._pending += got
            *complete, self._pending = self._pending.split(b"\n")
            self.lines += [line.decode("utf-8") for line in complete]

    def wait_for_line(self, wanted, timeout=5.0):
        """The first line (from the start) equal to `wanted`, or for which it
        is true when callable; None when none came in time or the program ended."""
        deadline = time.monotonic() + timeout
        seen = 0
        while True:
            ended = self.process.poll() is not None
            self._drain()
            for line in self.lines[seen:]:
                if line == wanted or (callable(wanted) and wanted(line)):
                    return line
            seen = len(self.lines)
            if ended or time.monotonic() > deadline:
                return None
            time.sleep(0.01)

    def stop(self, sig=None, timeout=10):
        """Sends `sig` (none: waits for the end by itself); exit status, standard error."""
        if sig is not None and self.process.poll() is None:
            self.process.send_signal(sig)
        try:
            self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self._drain()
        errors = self.process.stderr.read().decode("utf-8", "replace")
        self.process.stdout.close()
        self.process.stderr.close()
        return self.process.returncode, errors
