#!/usr/bin/env python3
"""Hostile input beside a well-behaved client: while one client sends a line
and waits for its echo every 10 ms, others send 3 MB of random bytes, lines
full of NULs and bytes above 127, a line of exactly the 64 KiB limit, a line
one byte longer, a line a byte at a time, and lines followed by a half-close.
The well-behaved client's round trips stay short; NULs and high bytes come
back exactly as sent; the limit line is echoed and the longer one gets its
sender dropped; the half-closed client is closed. All of it twice, with
clients of its own each time: once they have gone, the second pass leaves the
service's memory where the first left it, but for a quarter of what the pass
made it rise (faultlib.KeptCeiling)."""

import random
import socket
import threading
import time

import faultlib

ROUND_TRIP_LIMIT = 1.0  # seconds, the slowest of them
RANDOM_BYTES = 3 * 1024 * 1024
LINE_LIMIT = 64 * 1024
# A first pass leaves some 0.6 MB that the allocator keeps and a second one
# reuses (it was seen to leave nothing more); a service that kept its queues
# of the noise, or the dropped sender's line, would stay near the peak.
KEPT_SHARE = 1 / 4


class Drain(threading.Thread):
    """Reads and forgets what a client is sent, as a well-meaning but noisy
    client would, so the echoes it causes do not make it a slow consumer."""

    def __init__(self, client):
        super().__init__(daemon=True)
        self.client = client
        self.ended = False

    def run(self):
        try:
            while self.client.sock.recv(1 << 16):
                pass
        except OSError:
            pass
        self.ended = True


class Pass:
    """The verdict of one pass: its checks and figures carry the pass's number."""

    def __init__(self, verdict, n):
        self.verdict = verdict
        self.n = n

    def check(self, condition, what):
        return self.verdict.check(condition, f"pass {self.n}: {what}")

    def figure(self, name, value, unit=""):
        self.verdict.figure(name.replace("hostile_", f"hostile_pass{self.n}_", 1), value, unit)


def trouble(verdict, service):
    """One pass of the trouble, with clients of its own, all gone at its end."""
    good = faultlib.connect_in_turn(service, 1)[0]
    nul, noise, at_limit, too_long, trickle, half = faultlib.connect_in_turn(service, 6)
    everyone = (good, nul, noise, at_limit, too_long, trickle, half)
    for c in (noise, at_limit, too_long, trickle, half):
        c.sock.settimeout(None)
    drains = [Drain(c) for c in (noise, at_limit, trickle, half)]
    for d in drains:
        d.start()

    trips = []
    stop = threading.Event()
    seen = {"limit": 0, "trickle": 0, "noise": 0}

    def others(line):
        if line == b"ECHO:noise done":
            seen["noise"] += 1
        elif line == b"ECHO:" + b"L" * LINE_LIMIT:
            seen["limit"] += 1
        elif line == b"ECHO:one byte at a time":
            seen["trickle"] += 1

    def well_behaved():
        n = 0
        while not stop.is_set():
            trips.append(faultlib.round_trip(good, b"ping %d" % n, timeout=10, others=others))
            n += 1
            time.sleep(0.01)

    pinger = threading.Thread(target=well_behaved, daemon=True)
    pinger.start()

    rng = random.Random(8)
    noise_bytes = rng.randbytes(RANDOM_BYTES)
    nul_lines = [
        b"nul %d " % n + bytes(rng.choice(b"\x00\x00\x01\x7f\x80\xff ab") for _ in range(200))
        for n in range(500)
    ]
    senders = [
        # Its last line says when everything before it has been handled.
        threading.Thread(
            target=noise.send, args=(noise_bytes + b"\r\nnoise done\r\n",), daemon=True
        ),
        threading.Thread(
            target=nul.send, args=(b"".join(l + b"\r\n" for l in nul_lines),), daemon=True
        ),
        threading.Thread(
            target=at_limit.send, args=(b"L" * LINE_LIMIT + b"\r\n",), daemon=True
        ),
        threading.Thread(target=too_long.send, args=(b"T" * (LINE_LIMIT + 1),), daemon=True),
    ]
    for s in senders:
        s.start()

    # The NUL client reads its own lines back among everyone's echoes.
    echoed = []
    deadline = time.monotonic() + 30
    while len(echoed) < len(nul_lines) and time.monotonic() < deadline:
        line = nul.read_line(max(0.0, deadline - time.monotonic()))
        if line is None:
            break
        if line.startswith(b"ECHO:nul "):
            echoed.append(line[5:])
    verdict.check(
        echoed == nul_lines,
        f"NULs and high bytes come back as sent ({len(echoed)} of {len(nul_lines)} lines)",
    )

    for byte in b"one byte at a time":
        trickle.send(bytes([byte]))
        time.sleep(0.005)
    trickle.send(b"\r\n")
    half.send(b"last words\r\n")
    half.sock.shutdown(socket.SHUT_WR)
    for s in senders:
        s.join()
    verdict.check(
        too_long.wait_closed(10), "a line one byte over the limit gets its sender dropped"
    )
    verdict.check(
        service.console.wait(lambda c: not c.is_open(half.handle), 10)
        and drains[3].join(10) is None
        and drains[3].ended,
        "a half-closed client is closed",
    )
    # The round trips go on until the noise has been handled to its end
    # and the others' lines have come.
    verdict.check(
        faultlib.wait_until(lambda: all(seen.values()), 60),
        f"the random bytes and the others' lines are handled ({seen})",
    )
    stop.set()
    pinger.join()
    # A last line of its own: whatever was echoed before it has come by then.
    verdict.check(
        faultlib.round_trip(good, b"the end", others=others) is not None,
        "the well-behaved client's last line is echoed",
    )

    answered = [t for t in trips if t is not None]
    verdict.check(
        len(answered) == len(trips) and len(trips) >= 5,
        f"{len(answered)} of {len(trips)} round trips answered",
    )
    if answered:
        verdict.figure(
            "hostile_round_trip_p50", round(faultlib.percentile(answered, 0.5) * 1000, 1), "ms"
        )
        verdict.figure(
            "hostile_round_trip_p99", round(faultlib.percentile(answered, 0.99) * 1000, 1), "ms"
        )
        verdict.figure("hostile_round_trip_max", round(max(answered) * 1000, 1), "ms")
        verdict.check(
            max(answered) <= ROUND_TRIP_LIMIT,
            f"the slowest round trip {max(answered):.3f} s (at most {ROUND_TRIP_LIMIT})",
        )

    verdict.check(
        seen["limit"] == 1, f"a line of exactly the limit is echoed whole ({seen['limit']})"
    )
    verdict.check(
        seen["trickle"] == 1,
        f"a line sent a byte at a time is echoed once whole ({seen['trickle']})",
    )
    verdict.check(
        all(service.console.is_open(c.handle) for c in (good, nul, noise, at_limit, trickle)),
        "every other client stays connected",
    )

    for c in everyone:
        c.close()
    verdict.check(
        service.console.wait(lambda c: c.balanced()),
        f"the console ledger balances (open: {sorted(service.console.open_handles)})",
    )


def main():
    args = faultlib.parse_args(__doc__)
    verdict = faultlib.Verdict("hostile")
    with faultlib.Kittest(args.bin) as service:
        before = faultlib.settled_rss_kib(service)
        trouble(Pass(verdict, 1), service)
        # The baseline: what a first pass of the same trouble left, so that
        # what the allocator keeps of such a pass is in it.
        baseline = faultlib.settled_rss_kib(service)
        service.reset_peak_rss()
        trouble(Pass(verdict, 2), service)
        rss_after = faultlib.settled_rss_kib(service)
        ceiling = faultlib.KeptCeiling(baseline, service.peak_rss_kib(), KEPT_SHARE)
        verdict.figure("hostile_first_pass_growth", baseline - before, "KiB")
        verdict.figure("hostile_peak_growth", ceiling.rise, "KiB")
        verdict.figure("hostile_settled_growth", rss_after - baseline, "KiB")
        if not service.sanitized:
            verdict.check(
                ceiling.holds(rss_after),
                "memory back down after the second pass: " + ceiling.describe(rss_after),
            )
        verdict.check(service.stop() == 0, "SIGTERM ends the service cleanly")
    verdict.finish()


if __name__ == "__main__":
    main()
