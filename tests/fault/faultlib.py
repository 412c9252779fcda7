"""What the fault scenarios share: kittest run headless as a child with an
automation registry and a host configuration of its own, its console read
from standard output into a ledger of clients, its memory, descriptors and
CPU time from /proc, loopback clients, and the verdict.

Each scenario is a script of its own (python3 tests/fault/NAME.py [--bin
DIR]); it prints what it measured and ends with exit status 0 when every
check held, 1 when one did not, and 2 when it could not run at all.
"""

import argparse
import collections
import errno
import heapq
import json
import os
import random
import re
import resource
import selectors
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

# The longest any one wait in a scenario may take; a service that does not
# answer by then has failed the scenario.
WAIT_LIMIT = 30.0

_NEW = re.compile(r"^New client \((-?\d+)\)$")
_CLOSED = re.compile(r"^Client \((-?\d+)\) closed$")
_LISTENING = re.compile(r"^Listening on port (\d+)$")
_DROPPED = re.compile(r"svckit32: dropped client (-?\d+) \(socket -?\d+\): (.*)")


def parse_args(description, extra=None):
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument(
        "--bin",
        default=os.path.join(TOP, "build", "bin"),
        help="the directory holding kittest, regsvr and the libraries (default: build/bin)",
    )
    if extra:
        extra(parser)
    return parser.parse_args()


class Verdict:
    """Collects the checks of a scenario; finish() reports and exits."""

    def __init__(self, name):
        self.name = name
        self.failures = []
        self.started = time.monotonic()

    def check(self, condition, what):
        print(("ok:   " if condition else "FAIL: ") + what, flush=True)
        if not condition:
            self.failures.append(what)
        return condition

    def figure(self, name, value, unit=""):
        print(f"figure: {name} = {value}{(' ' + unit) if unit else ''}", flush=True)

    def finish(self):
        took = time.monotonic() - self.started
        if self.failures:
            print(f"{self.name}: FAILED ({len(self.failures)} checks) in {took:.1f} s", flush=True)
            sys.exit(1)
        print(f"{self.name}: passed in {took:.1f} s", flush=True)
        sys.exit(0)


def cannot_run(why):
    print(f"cannot run: {why}", file=sys.stderr, flush=True)
    sys.exit(2)


def wait_until(done, timeout=WAIT_LIMIT, step=0.01):
    """Polls done() until it is true or the time is up; its last value."""
    deadline = time.monotonic() + timeout
    while True:
        value = done()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(step)


def wait_steady(value, quiet=1.0, timeout=WAIT_LIMIT, step=0.05):
    """Polls value() until it has not changed for `quiet` seconds or the time
    is up; True when it settled."""
    deadline = time.monotonic() + timeout
    last, since = value(), time.monotonic()
    while time.monotonic() < deadline:
        time.sleep(step)
        now = value()
        if now != last:
            last, since = now, time.monotonic()
        elif time.monotonic() - since >= quiet:
            return True
    return False


class Console:
    """The service's console lines, read as they come. Client lines go into a
    ledger; "User Name: " lines and empty lines are only counted, so a flood
    of CONTEXT commands costs this side nothing."""

    def __init__(self, stream):
        self._stream = stream
        self._lock = threading.Condition()
        self.lines = []  # every line but the counted ones
        self.user_name_lines = 0
        self.empty_lines = 0
        self.ledger_faults = []
        self.open_handles = set()
        self.announced = []  # handles in the order of their "New client" lines
        self.most_open = 0
        self.opened = 0
        self.closed = 0
        self.ended = False
        self._thread = threading.Thread(target=self._read, daemon=True)
        self._thread.start()

    def _read(self):
        for raw in self._stream:
            line = raw.rstrip(b"\n").decode("utf-8", "replace")
            with self._lock:
                if line.startswith("User Name: "):
                    self.user_name_lines += 1
                elif not line:
                    self.empty_lines += 1
                else:
                    self.lines.append(line)
                    self._account(line)
                self._lock.notify_all()
        with self._lock:
            self.ended = True
            self._lock.notify_all()

    def _account(self, line):
        m = _NEW.match(line)
        if m:
            h = int(m.group(1))
            if h in self.open_handles:
                self.ledger_faults.append(f"client {h} announced twice without a close")
            self.open_handles.add(h)
            self.announced.append(h)
            self.most_open = max(self.most_open, len(self.open_handles))
            self.opened += 1
            return
        m = _CLOSED.match(line)
        if m:
            h = int(m.group(1))
            if h not in self.open_handles:
                self.ledger_faults.append(f"client {h} closed but not open")
            self.open_handles.discard(h)
            self.closed += 1

    def wait(self, done, timeout=WAIT_LIMIT):
        """Waits until done(console) holds (under the console's lock)."""
        deadline = time.monotonic() + timeout
        with self._lock:
            while not done(self):
                left = deadline - time.monotonic()
                if left <= 0 or self.ended:
                    return done(self)
                self._lock.wait(left)
            return True

    def snapshot(self):
        with self._lock:
            return list(self.lines)

    def announced_at(self, index):
        with self._lock:
            return self.announced[index]

    def is_open(self, handle):
        with self._lock:
            return handle in self.open_handles

    def balanced(self):
        """Every client announced was closed once, and none was closed twice."""
        with self._lock:
            return not self.ledger_faults and not self.open_handles and self.opened == self.closed


Setup = collections.namedtuple("Setup", "bin_dir program directory environment sanitized")


def prepare(bin_dir, contexts=None, port=0, env=None, window=False, settings=()):
    """What a kittest of a scenario's own needs before it starts: its files
    there, a directory with its registry (the kit registered in it) and host
    configuration (settings: more "key = value" lines of its service
    section), and its environment. sanitized: the build is under
    AddressSanitizer, which holds freed memory back on purpose and costs
    shadow memory for every allocation, so the process's size says nothing
    about the service's."""
    bin_dir = os.path.abspath(bin_dir)
    program = os.path.join(bin_dir, "kittest")
    for name in ("kittest", "regsvr", "libsvckit32.so"):
        if not os.path.exists(os.path.join(bin_dir, name)):
            cannot_run(f"{os.path.join(bin_dir, name)} is missing; build the tree first")
    with open(program, "rb") as f:
        sanitized = b"__asan_init" in f.read()
    directory = tempfile.TemporaryDirectory(prefix="kittest-fault-")
    registry = os.path.join(directory.name, "registry")
    config = os.path.join(directory.name, "host.conf")
    with open(config, "w") as f:
        f.write(f"[service SVCKIT32 Test]\nport = {port}\n")
        for line in settings:
            f.write(line + "\n")
        if contexts:
            f.write("[contexts]\n")
            for number, name in contexts.items():
                f.write(f"{number} = {name}\n")
    environment = {
        k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM")
    }
    environment["AUTOMATION_REGISTRY"] = registry
    environment["MXHOST_CONF"] = config
    if window:
        environment["QT_QPA_PLATFORM"] = "offscreen"
    environment.update(env or {})
    done = subprocess.run(
        [os.path.join(bin_dir, "regsvr"), os.path.join(bin_dir, "libsvckit32.so")],
        env=environment,
        capture_output=True,
    )
    if done.returncode != 0:
        cannot_run(f"regsvr failed: {done.stdout!r} {done.stderr!r}")
    return Setup(bin_dir, program, directory, environment, sanitized)


class Kittest:
    """kittest in a directory of its own: headless, listening on a port the
    system picked (read from its "Listening on port N" line); or with its
    window on Qt's offscreen platform, on a free port picked here. nofile:
    its limit of open descriptors (ulimit -n); settings: more lines of its
    service section in the host configuration."""

    def __init__(self, bin_dir, env=None, nofile=None, contexts=None, window=False, settings=()):
        # The window writes its console to no stream, so with it the service
        # listens on a port picked here.
        port = free_port() if window else 0
        setup = prepare(bin_dir, contexts, port, env, window, settings)
        self.bin_dir, self._dir, self.sanitized = setup.bin_dir, setup.directory, setup.sanitized
        program, environment = setup.program, setup.environment

        argv = [program] if window else [program, "--headless"]
        if nofile is not None:
            # The shell sets the limit and becomes kittest, so the pid is its.
            argv = ["/bin/sh", "-c", f'ulimit -n {nofile} && exec "$0" "$@"'] + argv
        # Opened for appending, and read through a file of its own: a read
        # must not move the offset that kittest's writes go to.
        self._errors_path = os.path.join(self._dir.name, "errors")
        self._errors = open(self._errors_path, "ab")
        self.process = subprocess.Popen(
            argv,
            env=environment,
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=self._errors,
        )
        self.pid = self.process.pid
        self.console = Console(self.process.stdout)
        self.port = None
        if window:
            if not wait_until(lambda: accepts(port) or not self.alive(), 10) or not self.alive():
                self.process.kill()
                cannot_run(f"kittest did not open its window and port {port}: {self.errors()!r}")
            self.port = port
            return
        self.console.wait(
            lambda c: any(_LISTENING.match(l) or l == "Could not start service!" for l in c.lines),
            10,
        )
        for line in self.console.snapshot():
            m = _LISTENING.match(line)
            if m:
                self.port = int(m.group(1))
        if self.port is None:
            self.process.kill()
            cannot_run(f"kittest did not start: {self.console.snapshot()} {self.errors()!r}")

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        self._errors.close()
        self._dir.cleanup()

    def errors(self):
        with open(self._errors_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def alive(self):
        return self.process.poll() is None

    def drops(self):
        """Every drop the kit reported on standard error so far, in order:
        (handle, reason). A handle is reused once its client is gone, so a
        scenario tells drops apart by their place in this list."""
        return [(int(m.group(1)), m.group(2)) for m in _DROPPED.finditer(self.errors())]

    def stop(self):
        """SIGTERM, as an operator would; the exit status (0: a clean end)."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        try:
            return self.process.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.process.kill()
            return self.process.wait()

    def _status(self, key):
        with open(f"/proc/{self.pid}/status") as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
        raise RuntimeError(f"no {key} for {self.pid}")

    def rss_kib(self):
        return self._status("VmRSS")

    def peak_rss_kib(self):
        return self._status("VmHWM")

    def reset_peak_rss(self):
        """Starts the peak (VmHWM) afresh from the present size."""
        with open(f"/proc/{self.pid}/clear_refs", "w") as f:
            f.write("5")

    def descriptors(self):
        return len(os.listdir(f"/proc/{self.pid}/fd"))

    def cpu_seconds(self):
        with open(f"/proc/{self.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def free_port():
    """A port free to listen on, below the range the system takes the local
    ports of outgoing connections from: a port the system picks itself may
    be taken by another client's connection (or its TIME_WAIT) before the
    service binds it."""
    low = 32768
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low = int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        pass
    for _ in range(200):
        port = random.randrange(max(1024, low - 12000), low)
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
            return port
    cannot_run("no free port below the ephemeral range")


def accepts(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


def has_window(bin_dir):
    """Whether kittest was built with its window (the Qt back end)."""
    with open(os.path.join(bin_dir, "kittest"), "rb") as f:
        return b"QApplication" in f.read()


def settled_rss_kib(service, samples=5, gap=0.05):
    """The smallest of a few samples, so a moment's allocation does not count."""
    values = []
    for _ in range(samples):
        values.append(service.rss_kib())
        time.sleep(gap)
    return min(values)


# Once a fault is over, the service's memory may stay above a baseline
# measured in the same run (its clients connected, before the fault) by at
# most a share of the rise the fault caused: a service that kept what the
# fault made it hold would stay near its peak, while the allocator keeps some
# part of what was freed (glibc, once it has freed a large mapping, lets up
# to twice that size stay untrimmed at the top of the heap). A share of the
# run's own rise, not a figure in KiB, so that it holds whatever machine and
# load the scenario runs on; each scenario picks one below the part of the
# rise its fault would leave behind if it were kept.
class KeptCeiling:
    """What may stay after a fault: the baseline, measured in the same run,
    and `share` of the rise from it to the fault's peak."""

    def __init__(self, baseline, peak, share):
        self.baseline = baseline
        self.peak = peak
        self.share = share
        self.rise = max(0, peak - baseline)
        self.limit = baseline + int(self.rise * share)

    def holds(self, rss):
        return rss <= self.limit

    def describe(self, rss):
        return (
            f"{rss} KiB after, {self.baseline} before, {self.peak} at the peak "
            f"(at most {self.limit}: {self.share:.0%} of the rise of {self.rise} may stay)"
        )


class Client:
    """A loopback TCP client that reads lines ended by CR LF."""

    def __init__(self, port, small_window=False, timeout=WAIT_LIMIT):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if small_window:
            # Set before connecting: a small receive buffer and small segments,
            # so that the kernels hold some 100 KB for a client that does not
            # read (3 MB and more otherwise) and the service's own queue is
            # what fills.
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_MAXSEG, 536)
        self.sock.settimeout(timeout)
        self.sock.connect(("127.0.0.1", port))
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buffer = bytearray()
        self.start = 0  # where the unread part of the buffer begins
        self.closed = False

    def send(self, data):
        self.sock.sendall(data)

    def read_line(self, timeout=WAIT_LIMIT):
        """The next line without its CR LF; None at the end of the stream or
        when nothing came in time."""
        deadline = time.monotonic() + timeout
        while True:
            end = self.buffer.find(b"\r\n", self.start)
            if end >= 0:
                line = bytes(self.buffer[self.start : end])
                self.start = end + 2
                if self.start > 1 << 16 and self.start * 2 > len(self.buffer):
                    del self.buffer[: self.start]
                    self.start = 0
                return line
            left = deadline - time.monotonic()
            if self.closed or left <= 0:
                return None
            if not self._receive(left):
                return None

    def take_unread(self):
        """What has come and not been read yet, taken from the client."""
        rest = bytes(self.buffer[self.start :])
        self.buffer = bytearray()
        self.start = 0
        return rest

    def _receive(self, timeout):
        self.sock.settimeout(timeout)
        try:
            data = self.sock.recv(1 << 16)
        except socket.timeout:
            return False
        except OSError as e:
            if e.errno in (errno.ECONNRESET, errno.EPIPE):
                self.closed = True
                return False
            raise
        if not data:
            self.closed = True
            return False
        self.buffer += data
        return True

    def wait_closed(self, timeout=WAIT_LIMIT):
        """Reads (and forgets) everything until the service ends the connection."""
        deadline = time.monotonic() + timeout
        while not self.closed:
            left = deadline - time.monotonic()
            if left <= 0:
                return False
            self._receive(left)
            self.take_unread()
        return True

    def reset(self):
        """Ends the connection with a reset instead of a close."""
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.sock.close()

    def close(self):
        # The shutdown sends the FIN even while another thread is still in a
        # recv on the socket, which a bare close would leave waiting.
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()


def unread_by_service(service_port):
    """Bytes that clients sent and the service has not read yet: the receive
    queues of every loopback connection of its port."""
    local = f"0100007F:{service_port:04X}"
    total = 0
    with open("/proc/net/tcp") as f:
        next(f)
        for line in f:
            fields = line.split()
            if fields[1] == local and fields[3] == "01":  # established
                total += int(fields[4].split(":")[1], 16)
    return total


def in_kernels(client, service_port):
    """What the kernels hold of one connection: (bytes on their way to the
    client: the service's send queue and the client's receive queue; bytes
    on their way to the service: the client's send queue and the service's
    receive queue). What the service's own queues hold comes on top."""
    port = client.sock.getsockname()[1]
    ends = {
        (f"0100007F:{service_port:04X}", f"0100007F:{port:04X}"): "server",
        (f"0100007F:{port:04X}", f"0100007F:{service_port:04X}"): "client",
    }
    queues = {"server": (0, 0), "client": (0, 0)}  # (send queue, receive queue)
    with open("/proc/net/tcp") as f:
        next(f)
        for line in f:
            fields = line.split()
            end = ends.get((fields[1], fields[2]))
            if end:
                send, receive = fields[4].split(":")
                queues[end] = (int(send, 16), int(receive, 16))
    server, own = queues["server"], queues["client"]
    return server[0] + own[1], own[0] + server[1]


def welcomed(port, **options):
    """A client that has read its greeting."""
    client = Client(port, **options)
    line = client.read_line()
    if line != b"Welcome!":
        raise RuntimeError(f"greeting was {line!r}")
    return client


def connect_in_turn(service, count, **options):
    """count welcomed clients, one after another, each with the handle its
    "New client" line gave it (client.handle)."""
    clients = []
    for _ in range(count):
        before = service.console.opened
        client = welcomed(service.port, **options)
        if not service.console.wait(lambda c: c.opened > before, 10):
            raise RuntimeError("no console line for a greeted client")
        client.handle = service.console.announced_at(before)
        clients.append(client)
    return clients


def round_trip(client, text, timeout=WAIT_LIMIT, others=None):
    """Seconds from sending a line to reading its echo; None when it never
    came. The lines that come before it (the other clients' echoes) go to
    others(), when given."""
    start = time.monotonic()
    client.send(text + b"\r\n")
    want = b"ECHO:" + text
    deadline = start + timeout
    while True:
        line = client.read_line(max(0.0, deadline - time.monotonic()))
        if line is None:
            return None
        if line == want:
            return time.monotonic() - start
        if others:
            others(line)


class EchoReader(threading.Thread):
    """Reads a client's lines until `expected` echoes of numbered lines
    ("ECHO:<tag> <n> ...", n from 0) have come or the connection ends,
    checking that they come in order; other lines are counted apart. With a
    rate (bytes a second) it reads no faster than that, as a slow consumer."""

    def __init__(self, client, tag, expected, rate=None, timeout=WAIT_LIMIT):
        super().__init__(daemon=True)
        self.client = client
        self.prefix = b"ECHO:" + tag + b" "
        self.expected = expected
        self.rate = rate
        self.timeout = timeout
        self.received = 0
        self.other_lines = 0
        self.disorder = None  # the first line out of order
        self.ended = False  # the service closed the connection
        self.bytes = 0

    def run(self):
        sock = self.client.sock
        started = time.monotonic()
        last = started
        buffer = self.client.take_unread()
        while self.received < self.expected:
            if self.rate:
                ahead = self.bytes / self.rate - (time.monotonic() - started)
                if ahead > 0:
                    time.sleep(ahead)
            try:
                sock.settimeout(self.timeout)
                data = sock.recv(4096 if self.rate else 1 << 16)
            except socket.timeout:
                break
            except OSError:
                self.ended = True
                break
            if not data:
                self.ended = True
                break
            self.bytes += len(data)
            buffer += data
            lines = buffer.split(b"\r\n")
            buffer = lines.pop()
            for line in lines:
                if not line.startswith(self.prefix):
                    self.other_lines += 1
                    continue
                number = int(line[len(self.prefix) :].split(b" ", 1)[0])
                if number != self.received and self.disorder is None:
                    self.disorder = f"line {number} where {self.received} was due"
                self.received += 1
            last = time.monotonic()
        self.client.buffer = bytearray(buffer)
        self.took = last - started

    def complete(self):
        return self.received == self.expected and self.disorder is None


def numbered_lines(tag, count, length, first=0):
    """count lines "<tag> <n> ...", n from `first`, each `length` bytes before
    its CR LF."""
    out = []
    for n in range(first, first + count):
        head = tag + b" " + str(n).encode() + b" "
        out.append(head + b"x" * max(0, length - len(head)) + b"\r\n")
    return b"".join(out)


def start_flood(readers, count, length):
    """Every reader starts reading the echoes of `count` numbered lines of
    `length` bytes, which the first of them sends from a thread of its own.
    Returns the echo readers and the sending thread."""
    echo_readers = [EchoReader(c, b"flood", count) for c in readers]
    for r in echo_readers:
        r.start()
    sender = threading.Thread(
        target=readers[0].send, args=(numbered_lines(b"flood", count, length),), daemon=True
    )
    sender.start()
    return echo_readers, sender


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))]


def raise_descriptor_limit(wanted):
    """Raises this process's limit of open descriptors (which kittest, started
    after it, inherits) to `wanted`, as far as the hard limit allows; a
    scenario that cannot have them cannot run."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft >= wanted:
        return
    if hard != resource.RLIM_INFINITY and hard < wanted:
        cannot_run(f"{wanted} descriptors needed, the hard limit is {hard}")
    resource.setrlimit(resource.RLIMIT_NOFILE, (wanted, hard))


def connect_many(service, count, batch=64, **options):
    """count welcomed clients, connected `batch` at a time (faster than
    connect_in_turn, but without their handles)."""
    clients = []
    before = service.console.opened
    while len(clients) < count:
        group = [Client(service.port, **options) for _ in range(min(batch, count - len(clients)))]
        for client in group:
            line = client.read_line()
            if line != b"Welcome!":
                raise RuntimeError(f"greeting was {line!r}")
        clients += group
    if not service.console.wait(lambda c: c.opened >= before + count, 30):
        raise RuntimeError("no console line for some greeted clients")
    return clients


class Crowd(threading.Thread):
    """Reads many clients in one thread, each as fast as it gets bytes or no
    faster than `rate` bytes a second, counting per client the lines equal to
    `line` (matches; None counts none) and all lines (lines). Ends once every client has
    `expected` matches or has been closed, when stop() is called, or when
    nothing came for `timeout` seconds."""

    def __init__(self, clients, line, expected=None, rate=None, timeout=WAIT_LIMIT):
        super().__init__(daemon=True)
        self.clients = clients
        # The line from its start to its CR.
        self.needle = None if line is None else b"\n" + line + b"\r"
        self.expected = expected
        self.rate = rate
        self.timeout = timeout
        self.matches = [0] * len(clients)
        self.lines = [0] * len(clients)
        self.bytes = [0] * len(clients)
        self.ended = [False] * len(clients)  # the service closed the connection
        self.finished_at = [None] * len(clients)  # when the last expected line came
        self._halt = threading.Event()

    def stop(self):
        self._halt.set()
        self.join()

    def done(self, i):
        return self.ended[i] or (self.expected is not None and self.matches[i] >= self.expected)

    def run(self):
        selector = selectors.DefaultSelector()
        tails = []
        for i, client in enumerate(self.clients):
            client.sock.setblocking(False)
            selector.register(client.sock, selectors.EVENT_READ, i)
            # What came before is counted too; it starts at a line's start.
            tails.append(bytes(client.take_unread()))
        started = time.monotonic()
        resting = []  # (due, i): clients ahead of their rate
        active = len(self.clients)
        last_data = started
        while active and not self._halt.is_set():
            now = time.monotonic()
            while resting and resting[0][0] <= now:
                i = heapq.heappop(resting)[1]
                selector.register(self.clients[i].sock, selectors.EVENT_READ, i)
            wait = 0.1
            if resting:
                wait = min(wait, max(0.0, resting[0][0] - now))
            events = selector.select(wait)
            now = time.monotonic()
            if not events and not resting and now - last_data > self.timeout:
                break
            for key, _ in events:
                i = key.data
                try:
                    data = key.fileobj.recv(4096 if self.rate else 1 << 16)
                except BlockingIOError:
                    continue
                except OSError:
                    data = b""
                if not data:
                    self.ended[i] = True
                    selector.unregister(key.fileobj)
                    active -= 1
                    continue
                last_data = now
                self.bytes[i] += len(data)
                joined = b"\n" + tails[i] + data
                cut = joined.rfind(b"\n") + 1
                complete = joined[:cut]
                tails[i] = joined[cut:]
                self.lines[i] += complete.count(b"\n") - 1
                if self.needle:
                    self.matches[i] += complete.count(self.needle)
                if self.done(i):
                    self.finished_at[i] = now
                    selector.unregister(key.fileobj)
                    active -= 1
                elif self.rate:
                    due = started + self.bytes[i] / self.rate
                    if due > now:
                        selector.unregister(key.fileobj)
                        heapq.heappush(resting, (due, i))
        selector.close()
        for client in self.clients:
            client.sock.setblocking(True)

    def short(self):
        """The clients that did not get `expected` matches: (index, matches, ended)."""
        return [
            (i, self.matches[i], self.ended[i])
            for i in range(len(self.clients))
            if self.expected is not None and self.matches[i] < self.expected
        ]


# The probe: a pair of well-behaved clients beside the trouble. One sends a
# short line every PROBE_INTERVAL seconds; both read everything they get as
# fast as they can. What is measured is the time from sending a line to its
# echo reaching the other one. It runs in a process of its own, so that what
# the scenario's own threads do does not delay its reading.
PROBE_INTERVAL = 0.05
PROBE_QUIET_SECONDS = 2.0
# The targets under trouble: the 99th percentile within twice the quiet one
# plus PROBE_MARGIN, and no gap between two echoes longer than PROBE_GAP.
PROBE_MARGIN = 0.05
PROBE_GAP = 0.5
# Under the sanitizers (an unoptimised build) everything the service does
# costs ten times as much and more: there a scenario's own waits grow by
# SANITIZED_TIME_FACTOR, the probe's percentile is only reported, and its
# longest gap may be SANITIZED_GAP_FACTOR times as long (a hold of the old
# kind lasted seconds).
SANITIZED_TIME_FACTOR = 3
SANITIZED_GAP_FACTOR = 6
_PROBE_ECHO = re.compile(rb"(?m)^ECHO:probe (\d+)\r$")


class Probe:
    """The probe beside a running service. Started while no other client
    connects (its two handles are the next two on the console); measure_quiet()
    first, then the trouble; stop(), then check() for each window of time."""

    def __init__(self, service):
        self.service = service
        before = service.console.opened
        self.process = subprocess.Popen(
            [sys.executable, os.path.abspath(__file__), "--probe", str(service.port)],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            preexec_fn=_probe_priority,
        )
        ready = self.process.stdout.readline()
        if ready != b"ready\n" or not service.console.wait(lambda c: c.opened >= before + 2, 10):
            self.process.kill()
            raise RuntimeError(f"the probe did not start: {ready!r}")
        self.handles = tuple(service.console.announced_at(before + i) for i in range(2))
        self.quiet = None
        self.data = None

    def measure_quiet(self, seconds=PROBE_QUIET_SECONDS):
        start = time.monotonic()
        time.sleep(seconds)
        self.quiet = (start, time.monotonic())

    def stop(self):
        """Stops sending, waits for the echoes still under way and takes what
        was measured."""
        if self.data is None:
            # Its connections end with its process, so they are looked at first.
            self.connected = all(self.service.console.is_open(h) for h in self.handles)
            out, _ = self.process.communicate(b"stop\n", timeout=WAIT_LIMIT)
            self.data = json.loads(out)
            self.sent = dict(self.data["sent"])
            self.partner = dict(self.data["partner"])
            self.own = dict(self.data["own"])
        return self.data

    def _latencies(self, start, end):
        # A line whose echo never came counts as late as the probe's end.
        ended = self.data["ended"]
        return [self.partner.get(n, ended) - t for n, t in self.sent.items() if start <= t < end]

    def _gap(self, start, end):
        arrivals = sorted(t for t in self.partner.values() if start < t < end)
        points = [start] + arrivals + [end]
        return max(b - a for a, b in zip(points, points[1:]))

    def quiet_p99(self):
        return percentile(self._latencies(*self.quiet), 0.99)

    def check(self, verdict, label, start, end, p99_target=True):
        """The probe's figures over [start, end) and the targets there. With
        p99_target False the percentile is reported, not checked: for
        trouble whose cost the service cannot keep from the probe (the
        probe reads everything a flood says, or a round of the loop serves
        a thousand clients at their read bound), only the gap is a target."""
        self.stop()
        sanitized = self.service.sanitized
        quiet = self.quiet_p99()
        latencies = self._latencies(start, end)
        p50, p99 = percentile(latencies, 0.5), percentile(latencies, 0.99)
        gap = self._gap(start, end)
        ms = lambda s: round(s * 1000, 1)  # noqa: E731
        verdict.figure(f"{label}_probe_quiet_p99", ms(quiet), "ms")
        verdict.figure(f"{label}_probe_p50", ms(p50), "ms")
        verdict.figure(f"{label}_probe_p99", ms(p99), "ms")
        verdict.figure(f"{label}_probe_max", ms(max(latencies)), "ms")
        verdict.figure(f"{label}_probe_longest_gap", ms(gap), "ms")
        limit = 2 * quiet + PROBE_MARGIN
        what = (
            f"{label}: probe p99 {ms(p99)} ms over {len(latencies)} lines "
            f"(at most {ms(limit)}: twice the quiet {ms(quiet)} + {ms(PROBE_MARGIN)})"
        )
        if sanitized:
            print(f"info: {what}; not checked under the sanitizers", flush=True)
        elif not p99_target:
            print(f"info: {what}; reported, not a target here", flush=True)
        else:
            verdict.check(p99 <= limit, what)
        gap_limit = PROBE_GAP * (SANITIZED_GAP_FACTOR if sanitized else 1)
        verdict.check(
            gap <= gap_limit,
            f"{label}: longest gap between probe echoes {ms(gap)} ms (at most {ms(gap_limit)})",
        )
        return {"p50": p50, "p99": p99, "max": max(latencies), "gap": gap, "quiet_p99": quiet}

    def check_intact(self, verdict):
        """Every probe line reached both probe clients, and both are still
        connected."""
        self.stop()
        lost_partner = [n for n in self.sent if n not in self.partner]
        lost_own = [n for n in self.sent if n not in self.own]
        verdict.check(
            not lost_partner and not lost_own,
            f"all {len(self.sent)} probe lines echoed to both probe clients "
            f"({len(lost_partner)} and {len(lost_own)} missing)",
        )
        verdict.check(
            not self.data["closed"] and self.connected,
            f"the probe clients stay connected (closed: {self.data['closed']}, "
            f"both open on the console: {self.connected})",
        )


def _probe_priority():
    """The probe's process runs before the scenario's own (where it may), so
    that what it measures is the service's delay rather than its own turn on
    a busy machine."""
    try:
        os.nice(-10)
    except OSError:
        pass


def _run_probe(port):
    """The probe's process: two clients, commands on standard input ("stop"),
    and what was measured as JSON on standard output at the end."""
    sender = welcomed(port)
    partner = welcomed(port)
    print("ready", flush=True)
    sent, seen, closed = {}, {"own": {}, "partner": {}}, {}
    selector = selectors.DefaultSelector()
    tails = {}
    for role, client in (("own", sender), ("partner", partner)):
        client.sock.setblocking(False)
        selector.register(client.sock, selectors.EVENT_READ, role)
        tails[role] = bytes(client.take_unread())
    selector.register(sys.stdin.buffer, selectors.EVENT_READ, "command")
    pending = b""
    writing = False
    n = 0
    next_send = time.monotonic()
    stop_at = None  # once stopped: the time to give up on echoes under way
    stopped = None
    while True:
        now = time.monotonic()
        if stopped is None and now >= next_send:
            sent[n] = now
            pending += b"probe %d\r\n" % n
            n += 1
            next_send = max(next_send + PROBE_INTERVAL, now)
        if pending and "own" not in closed:
            try:
                pending = pending[sender.sock.send(pending) :]
            except BlockingIOError:
                pass
            except OSError:
                closed["own"] = now
            if bool(pending) != writing and "own" not in closed:
                writing = bool(pending)
                mask = selectors.EVENT_READ | (selectors.EVENT_WRITE if writing else 0)
                selector.modify(sender.sock, mask, "own")
        if stopped is not None:
            echoed = all(len(seen[r]) == len(sent) or r in closed for r in seen)
            if echoed or now >= stop_at:
                break
        wait = (stop_at if stopped is not None else next_send) - now
        for key, mask in selector.select(max(0.0, wait)):
            role = key.data
            if role == "command":
                # Any command, or the end of the input, stops the sending.
                os.read(sys.stdin.fileno(), 4096)
                stopped = time.monotonic()
                stop_at = stopped + 5
                selector.unregister(sys.stdin.buffer)
                continue
            if not mask & selectors.EVENT_READ:
                continue
            try:
                data = key.fileobj.recv(1 << 18)
            except BlockingIOError:
                continue
            except OSError:
                data = b""
            t = time.monotonic()
            if not data:
                closed[role] = t
                selector.unregister(key.fileobj)
                continue
            joined = tails[role] + data
            cut = joined.rfind(b"\n") + 1
            tails[role] = joined[cut:]
            for m in _PROBE_ECHO.finditer(joined, 0, cut):
                seen[role][int(m.group(1))] = t
    measured = {
        "sent": list(sent.items()),
        "own": list(seen["own"].items()),
        "partner": list(seen["partner"].items()),
        "closed": closed,
        "ended": time.monotonic(),
    }
    try:
        json.dump(measured, sys.stdout)
        sys.stdout.flush()
    except BrokenPipeError:
        pass  # the scenario ended without asking


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--probe":
        _run_probe(int(sys.argv[2]))
    else:
        cannot_run("faultlib is a library; its own use is: faultlib.py --probe PORT")
