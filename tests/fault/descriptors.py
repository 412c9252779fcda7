#!/usr/bin/env python3
"""Descriptor exhaustion and recovery: the service runs with `ulimit -n 64`
and 200 clients connect at once. It greets as many as its descriptors allow;
every other newcomer, while the limit lasts, is closed within a second (the
host accepts it on the descriptor it keeps in reserve and closes it: an
orderly close with no bytes), and the host says so on standard error, one
line at once and no more than one per 10 s. Meanwhile the clients greeted
before are served, and the service does not spin (its CPU time stays low).
Once some leave, a newcomer is greeted again; in the end the ledger
balances, the descriptors are back, and the lines account for every
newcomer closed."""

import re
import selectors
import socket
import time

import faultlib

LIMIT = 64
CLIENTS = 200
# Closed within this of its connect; the host waits one accept back-off
# (0.2 s) for descriptors to come free first.
CLOSED_WITHIN = 1.0
# Newcomers during the stretch out of descriptors, one every TRICKLE_GAP.
TRICKLE = 12
TRICKLE_GAP = 0.25
# Exhausted, the service looks at its listener five times a second and
# closes what waits; one that spun on the failing accept would burn a core.
CPU_LIMIT = 0.1  # of a core, over the trickle
LEAVING = 5

_LINE = re.compile(
    r'^mxhost: service "SVCKIT32 Test": out of descriptors \(limit (\d+)\); '
    r"closed (\d+) new connections?$",
    re.M,
)


def host_lines(service):
    """(limit, count) of every out-of-descriptors line so far."""
    return [(int(m.group(1)), int(m.group(2))) for m in _LINE.finditer(service.errors())]


class Watcher:
    """Reads clients as they come until each was greeted or ended, noting for
    each (what, seconds from its connect, bytes before the end): what is
    "greeted", "closed" (end of stream), "reset" or "waiting" (neither yet)."""

    def __init__(self):
        self._selector = selectors.DefaultSelector()
        self._clients = []
        self._received = []
        self._outcome = []

    def connect(self, port, source="127.0.0.1"):
        """A new client (from that loopback address), watched from its
        connect on; its socket."""
        sock = socket.create_connection(
            ("127.0.0.1", port), timeout=faultlib.WAIT_LIMIT, source_address=(source, 0)
        )
        started = time.monotonic()
        sock.setblocking(False)
        self._selector.register(sock, selectors.EVENT_READ, len(self._clients))
        self._clients.append((sock, started))
        self._received.append(b"")
        self._outcome.append(None)
        return sock

    def pump(self, seconds):
        """Reads for that long, or until every client is decided."""
        deadline = time.monotonic() + seconds
        while None in self._outcome and time.monotonic() < deadline:
            for key, _ in self._selector.select(max(0.0, deadline - time.monotonic())):
                self._read(key.data)

    def _read(self, i):
        sock, started = self._clients[i]
        try:
            data = sock.recv(4096)
        except BlockingIOError:
            return
        except ConnectionResetError:
            data = None
        if data:
            self._received[i] += data
            if not self._received[i].startswith(b"Welcome!"):
                return
            what = "greeted"
        else:
            what = "closed" if data == b"" else "reset"
        self._outcome[i] = (what, time.monotonic() - started, len(self._received[i]))
        self._selector.unregister(sock)
        sock.setblocking(True)

    def outcomes(self, first=0):
        return [
            o or ("waiting", 0.0, len(r))
            for o, r in zip(self._outcome[first:], self._received[first:])
        ]

    def sockets(self, first=0):
        return [sock for sock, _ in self._clients[first:]]


def echoed(sock, text, timeout=5):
    """Whether the echo of a line sent on a greeted client's socket comes back
    (the lines before it, other clients' echoes, are passed over)."""
    sock.settimeout(timeout)
    sock.sendall(text + b"\r\n")
    want = b"ECHO:" + text + b"\r\n"
    data = b""
    deadline = time.monotonic() + timeout
    while want not in data and time.monotonic() < deadline:
        try:
            chunk = sock.recv(65536)
        except OSError:
            return False
        if not chunk:
            return False
        data += chunk
    return want in data


def check_closed(verdict, outcomes, what):
    closed = [o for o in outcomes if o[0] == "closed"]
    slowest = max((o[1] for o in closed), default=0.0)
    verdict.check(
        len(closed) == len(outcomes) and all(o[2] == 0 for o in closed),
        f"{what}: {len(closed)} of {len(outcomes)} see an orderly close with no bytes before it "
        f"({sorted({o[0] for o in outcomes})})",
    )
    verdict.check(
        slowest < CLOSED_WITHIN, f"{what}: each closed within {CLOSED_WITHIN} s ({slowest:.2f} s)"
    )
    return slowest


def main():
    args = faultlib.parse_args(__doc__)
    verdict = faultlib.Verdict("descriptors")
    with faultlib.Kittest(args.bin, nofile=LIMIT) as service:
        fds_before = service.descriptors()
        room = LIMIT - fds_before
        watcher = Watcher()
        exhausted_from = time.monotonic()  # no later than the host's first line
        for _ in range(CLIENTS):
            watcher.connect(service.port)
        watcher.pump(10)
        outcomes = watcher.outcomes()
        greeted = [s for s, o in zip(watcher.sockets(), outcomes) if o[0] == "greeted"]
        verdict.figure("descriptors_greeted_at_once", len(greeted), f"of {room} free descriptors")
        verdict.check(
            0 < len(greeted) <= room,
            f"{len(greeted)} clients greeted with {room} descriptors free",
        )
        refused = [o for o in outcomes if o[0] != "greeted"]
        slowest = check_closed(verdict, refused, "the crowd beyond them")
        verdict.figure("descriptors_closed_within", round(slowest, 2), "s of its connect")
        verdict.check(
            faultlib.wait_until(lambda: len(host_lines(service)) >= 1, 5),
            "the host says it is out of descriptors",
        )

        # Out of descriptors for a while: newcomers come one by one and are
        # closed, the clients from before are served, and the service idles.
        cpu_start = service.cpu_seconds()
        stretch_start = time.monotonic()
        for _ in range(TRICKLE):
            watcher.connect(service.port)
            watcher.pump(TRICKLE_GAP)
        stretch = time.monotonic() - stretch_start
        cpu = service.cpu_seconds() - cpu_start
        verdict.figure("descriptors_exhausted_cpu", round(cpu / stretch * 100, 1), "% of a core")
        verdict.check(
            cpu <= CPU_LIMIT * stretch,
            f"CPU while exhausted: {cpu:.2f} s in {stretch:.1f} s (at most {CPU_LIMIT:.0%})",
        )
        watcher.pump(5)
        slowest = check_closed(verdict, watcher.outcomes(CLIENTS), "newcomers one by one")
        verdict.figure("descriptors_trickle_closed_within", round(slowest, 2), "s")
        trips = [echoed(sock, b"still here %d" % i) for i, sock in enumerate(greeted[:3])]
        verdict.check(all(trips), "clients greeted before are served meanwhile")
        lines = host_lines(service)
        exhausted = time.monotonic() - exhausted_from
        verdict.check(
            1 <= len(lines) <= 1 + int(exhausted / 10),
            f"{len(lines)} host lines in {exhausted:.1f} s out of descriptors (one per 10 s)",
        )
        verdict.check(
            all(limit == LIMIT for limit, _ in lines), f"the line names the limit ({lines})"
        )

        # Some leave: their descriptors serve a newcomer.
        closed_before = service.console.closed
        for sock in greeted[-LEAVING:]:
            sock.close()
        verdict.check(
            service.console.wait(lambda c: c.closed >= closed_before + LEAVING, 10),
            f"{LEAVING} greeted clients leave",
        )
        try:
            probe = faultlib.welcomed(service.port)
            probe_ok = faultlib.round_trip(probe, b"room again", 5) is not None
            probe.close()
        except (RuntimeError, OSError):
            probe_ok = False
        verdict.check(probe_ok, "a newcomer after descriptors came free is greeted and echoed")

        for sock in watcher.sockets():
            sock.close()
        verdict.check(
            service.console.most_open <= room,
            f"at most {service.console.most_open} clients at once",
        )
        verdict.check(
            service.console.wait(lambda c: c.balanced(), 10), "the console ledger balances"
        )
        verdict.check(
            faultlib.wait_until(lambda: service.descriptors() == fds_before, 10),
            f"descriptors back to {fds_before} ({service.descriptors()})",
        )
        probe = faultlib.welcomed(service.port)
        verdict.check(
            faultlib.round_trip(probe, b"recovered") is not None,
            "a new client is greeted and echoed",
        )
        probe.close()
        verdict.check(service.stop() == 0, "SIGTERM ends the service cleanly")
        lines = host_lines(service)
        told = sum(count for _, count in lines)
        closed = len(refused) + TRICKLE
        verdict.figure("descriptors_host_lines", len(lines))
        verdict.check(
            told == closed,
            f"the lines account for every newcomer closed ({told} of {closed}, {len(lines)} lines)",
        )
    verdict.finish()


if __name__ == "__main__":
    main()
