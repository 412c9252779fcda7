#!/usr/bin/env python3
"""The console on a pipe nobody reads: kittest runs headless with its standard
output on a pipe this script does not read, and one client sends a flood of
CONTEXT lines, each of which writes a long user name and an empty line to the
console, far more than the pipe and the console's buffer hold. Meanwhile a
probe pair (one client sends a short line every 50 ms, another times its
echo) measures whether the loop keeps serving: the echoes must keep coming,
with no gap over 500 ms. Then the pipe is read: every console line is there
whole, or counted by a drop notice, and SIGTERM still ends the service
cleanly. Last, a service whose console is never read ends on SIGTERM within
its bounded drain."""

import fcntl
import os
import re
import signal
import subprocess
import threading
import time

import faultlib

FLOOD = 20000  # CONTEXT lines: 40,000 console lines, some 1.6 MB
# The flood comes in batches over a second, so the probes are served while
# the service writes to a console that is full.
BATCHES = 40
BATCH_EVERY = 0.025  # seconds
# Under the sanitizers a CONTEXT line costs the service some 35 times as much
# (130 us against 4): there the batches come four times slower, or the flood
# would outrun the service, each of whose turns would then take the kit's
# whole read bound of the flooder's lines (some 6,000, most of a second).
SANITIZED_PACE = 4
# A long user name, so the flood's console lines are far more than the pipe
# (64 KiB) and the console's buffer (1 MiB) hold.
USER_NAME = "Night Operator of the Eastern Relay Station, Second Shift, Desk 7"
PIPE_SIZE = 65536
PROBE_EVERY = 0.05  # seconds between probe lines
GAP_LIMIT = 0.5  # the longest the echoes may pause, seconds
BEFORE_FLOOD = 0.5  # probing before the flood starts, seconds
AFTER_FLOOD = 1.0  # probing once the flood is handled, the console still full
DRAIN_LIMIT = 2.0  # how long kittest waits for its console as it ends (kConsoleDrainLimit)
EXIT_MARGIN = 5.0  # what the end may take beyond that (a loaded or sanitized run)

_NOTICE = re.compile(rb"^kittest: (\d+) console lines dropped \(standard output not read\)$")
_LISTENING = re.compile(rb"^Listening on port (\d+)$")
_KNOWN = [
    re.compile(rb"^Starting service\.\.\.$"),
    _LISTENING,
    re.compile(rb"^New client \(\d+\)$"),
    re.compile(rb"^Client \(\d+\) closed$"),
]


class UnreadService:
    """kittest headless with a registry and host configuration of its own, its
    standard output on a pipe that is read only up to the "Listening on
    port N" line and then left alone until read_rest()."""

    def __init__(self, bin_dir, contexts):
        setup = faultlib.prepare(bin_dir, contexts)
        self.bin_dir, self._dir, self.sanitized = setup.bin_dir, setup.directory, setup.sanitized
        program, environment = setup.program, setup.environment
        read_end, write_end = os.pipe()
        fcntl.fcntl(write_end, fcntl.F_SETPIPE_SZ, PIPE_SIZE)
        self.pipe_size = fcntl.fcntl(write_end, fcntl.F_GETPIPE_SZ)
        self._errors = open(os.path.join(self._dir.name, "errors"), "w+b")
        self.process = subprocess.Popen(
            [program, "--headless"],
            env=environment,
            stdin=subprocess.DEVNULL,
            stdout=write_end,
            stderr=self._errors,
        )
        os.close(write_end)
        self._read_end = read_end
        self.output = bytearray()  # what was read from the pipe
        self.port = None
        deadline = time.monotonic() + 10
        while self.port is None and time.monotonic() < deadline:
            chunk = os.read(read_end, 4096)
            if not chunk:
                break
            self.output += chunk
            for line in self.output.split(b"\n"):
                m = _LISTENING.match(line)
                if m:
                    self.port = int(m.group(1))
        if self.port is None:
            self.process.kill()
            faultlib.cannot_run(f"kittest did not start: {bytes(self.output)!r} {self.errors()!r}")
        self._reader = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        if self._reader:
            self._reader.join(5)
        os.close(self._read_end)
        self._errors.close()
        self._dir.cleanup()

    def errors(self):
        self._errors.flush()
        self._errors.seek(0)
        return self._errors.read().decode("utf-8", "replace")

    def read_rest(self):
        """From now on the pipe is read, to its end, on a thread of its own."""

        def read():
            while True:
                chunk = os.read(self._read_end, 1 << 16)
                if not chunk:
                    return
                with self._lock:
                    self.output += chunk

        self._lock = threading.Lock()
        self._reader = threading.Thread(target=read, daemon=True)
        self._reader.start()

    def lines(self):
        """The complete lines read so far."""
        with self._lock:
            return bytes(self.output).split(b"\n")[:-1]

    def read_to_end(self):
        self._reader.join(faultlib.WAIT_LIMIT)
        return not self._reader.is_alive()

    def stop(self):
        """SIGTERM; the exit status and the seconds the end took."""
        started = time.monotonic()
        self.process.send_signal(signal.SIGTERM)
        try:
            code = self.process.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.process.kill()
            code = self.process.wait()
        return code, time.monotonic() - started


class Probe:
    """One client sends "probe N" every PROBE_EVERY seconds; another reads
    the echoes and notes when each came."""

    def __init__(self, port):
        self.sender = faultlib.welcomed(port)
        self.timer = faultlib.welcomed(port)
        self.sent = {}  # n -> when it was sent
        self.arrived = {}  # n -> when its echo came to the timer
        self._stop = threading.Event()
        self._threads = [
            threading.Thread(target=self._send, daemon=True),
            threading.Thread(target=self._time, daemon=True),
            threading.Thread(target=self._discard, daemon=True),
        ]

    def start(self):
        for t in self._threads:
            t.start()

    def stop(self):
        self._stop.set()
        self._threads[0].join()
        self.stopped = time.monotonic()
        # The last echo has a while to come before the timer gives up.
        deadline = time.monotonic() + faultlib.WAIT_LIMIT
        while len(self.arrived) < len(self.sent) and time.monotonic() < deadline:
            time.sleep(0.01)

    def _send(self):
        n = 0
        next_at = self.started = time.monotonic()
        while not self._stop.is_set():
            self.sent[n] = time.monotonic()
            self.sender.send(b"probe %d\r\n" % n)
            n += 1
            next_at += PROBE_EVERY
            time.sleep(max(0.0, next_at - time.monotonic()))

    def _time(self):
        try:
            while True:
                line = self.timer.read_line(faultlib.WAIT_LIMIT)
                if line is None:
                    return
                if line.startswith(b"ECHO:probe "):
                    self.arrived[int(line.split()[1])] = time.monotonic()
        except OSError:
            return  # closed under it at the end

    def _discard(self):
        # The sender's own echoes, so its socket never fills.
        try:
            while self.sender.read_line(faultlib.WAIT_LIMIT) is not None:
                pass
        except OSError:
            return

    def gaps(self):
        """The pauses between echoes, from the start of the probing to its
        end: echoes that stopped coming make the last pause long."""
        times = [self.started] + sorted(self.arrived.values())
        gaps = [b - a for a, b in zip(times, times[1:])]
        if self.stopped > times[-1]:
            gaps.append(self.stopped - times[-1])
        return gaps

    def round_trips(self):
        return [self.arrived[n] - self.sent[n] for n in self.arrived if n in self.sent]

    def close(self):
        self.sender.close()
        self.timer.close()


def flood(client, count, batches=1, every=0.0):
    """Sends count CONTEXT lines, in batches `every` seconds apart when
    asked, and a marker; True once the marker's echo came back, when the
    service has handled every line before it."""
    for _ in range(batches):
        client.send(b"CONTEXT:1\r\n" * (count // batches))
        time.sleep(every)
    client.send(b"flood done\r\n")
    while True:
        line = client.read_line(faultlib.WAIT_LIMIT)
        if line is None or line == b"ECHO:flood done":
            return line is not None


def report_spread(verdict, name, values):
    verdict.figure(f"{name}_p50", round(faultlib.percentile(values, 0.5) * 1000, 1), "ms")
    verdict.figure(f"{name}_p99", round(faultlib.percentile(values, 0.99) * 1000, 1), "ms")
    verdict.figure(f"{name}_max", round(max(values) * 1000, 1), "ms")


def account(lines):
    """What the console wrote: user names, empty lines, the lines the notices
    count, the notices, the other known lines, and lines of no known form."""
    user_name = b"User Name: " + USER_NAME.encode()
    counts = {"user_names": 0, "empty": 0, "dropped": 0, "notices": 0, "known": 0}
    strange = []
    for line in lines:
        if line == user_name:
            counts["user_names"] += 1
        elif not line:
            counts["empty"] += 1
        elif _NOTICE.match(line):
            counts["dropped"] += int(_NOTICE.match(line).group(1))
            counts["notices"] += 1
        elif any(p.match(line) for p in _KNOWN):
            counts["known"] += 1
        else:
            strange.append(line)
    return counts, strange


def flood_unread(verdict, args):
    with UnreadService(args.bin, {1: USER_NAME}) as service:
        verdict.figure("pipe_size", service.pipe_size, "bytes")
        probe = Probe(service.port)
        flooder = faultlib.welcomed(service.port)
        probe.start()
        time.sleep(BEFORE_FLOOD)
        started = time.monotonic()
        every = BATCH_EVERY * (SANITIZED_PACE if service.sanitized else 1)
        handled = flood(flooder, FLOOD, BATCHES, every)
        verdict.figure("flood_handled_in", round(time.monotonic() - started, 3), "s")
        verdict.check(handled, f"{FLOOD} CONTEXT lines are handled while the console is not read")
        time.sleep(AFTER_FLOOD)
        probe.stop()

        gaps = probe.gaps()
        trips = probe.round_trips()
        verdict.figure("probes_sent", len(probe.sent))
        verdict.figure("probes_echoed", len(probe.arrived))
        verdict.check(
            len(probe.arrived) == len(probe.sent),
            f"every probe is echoed ({len(probe.arrived)} of {len(probe.sent)})",
        )
        report_spread(verdict, "echo_gap", gaps)
        if trips:
            report_spread(verdict, "echo_round_trip", trips)
        gap_limit = GAP_LIMIT * (faultlib.SANITIZED_TIME_FACTOR if service.sanitized else 1)
        verdict.check(
            max(gaps) <= gap_limit,
            f"the echoes never pause for more than {gap_limit * 1000:.0f} ms "
            f"(longest: {max(gaps) * 1000:.0f} ms)",
        )

        # Now the console is read: what waited comes, and then the notice of
        # what was dropped, though no console line follows it.
        service.read_rest()
        verdict.check(
            faultlib.wait_until(lambda: any(_NOTICE.match(l) for l in service.lines())),
            "once standard output is read, the drop notice comes",
        )
        flooder.close()
        probe.close()
        verdict.check(
            faultlib.wait_until(
                lambda: sum(1 for l in service.lines() if l.endswith(b") closed")) == 3
            ),
            "the three clients' closes are on the console",
        )
        code, took = service.stop()
        verdict.check(code == 0, f"SIGTERM ends the service cleanly (status {code})")
        verdict.check(service.read_to_end(), "standard output ends with the service")

        lines = service.lines()
        counts, strange = account(lines)
        for name, value in counts.items():
            verdict.figure(f"console_{name}", value)
        verdict.check(not strange, f"every console line is whole ({strange[:3]!r})")
        verdict.check(counts["dropped"] > 0, "the console dropped lines when its buffer was full")
        written = counts["user_names"] + counts["empty"]
        verdict.check(
            written + counts["dropped"] == 2 * FLOOD,
            f"lines written + lines dropped = lines produced: {written} + {counts['dropped']} "
            f"= {2 * FLOOD}",
        )
        # Starting service, Listening, three New client lines, three closes.
        verdict.check(
            counts["known"] == 8, f"the service's own lines are all there ({counts['known']})"
        )
        notices = [i for i, l in enumerate(lines) if _NOTICE.match(l)]
        closes = [i for i, l in enumerate(lines) if l.endswith(b") closed")]
        verdict.check(
            bool(notices and closes and notices[-1] < closes[0]),
            "the last notice comes before the closes",
        )


def end_unread(verdict, args):
    """SIGTERM while the console's buffer is full and nobody reads: the end
    waits for standard output a bounded time, then comes anyway."""
    with UnreadService(args.bin, {1: USER_NAME}) as service:
        flooder = faultlib.welcomed(service.port)
        verdict.check(flood(flooder, FLOOD), "a second flood is handled, the console unread")
        code, took = service.stop()
        verdict.figure("unread_end_took", round(took, 2), "s")
        verdict.check(code == 0, f"unread: SIGTERM ends the service cleanly (status {code})")
        verdict.check(
            took <= DRAIN_LIMIT + EXIT_MARGIN,
            f"unread: the end takes at most {DRAIN_LIMIT} s of drain and {EXIT_MARGIN} s more "
            f"({took:.2f} s)",
        )
        verdict.check(
            took >= DRAIN_LIMIT * 0.9,
            f"unread: the end waited for the console before giving up ({took:.2f} s)",
        )
        flooder.close()


def main():
    args = faultlib.parse_args(__doc__)
    verdict = faultlib.Verdict("console_block")
    flood_unread(verdict, args)
    end_unread(verdict, args)
    verdict.finish()


if __name__ == "__main__":
    main()
