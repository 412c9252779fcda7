#!/usr/bin/env python3
"""Steady readers under a flood: one client sends 300,000 lines of "x" at once
(--full: 1,000,000) while five clients read at 100 kB/s each, beside the probe.
Each of the five takes far more than a stalled reader would, so none of them
is dropped, however long the flood keeps their queues above the high water
mark; each gets every line; and the probe's echoes keep coming at their pace
(the flood's lines are handed out a bounded number at a time, and the probe
sends too little to be held)."""

import threading
import time

import faultlib

RATE = 100 * 1000  # bytes a second per reader
READERS = 5
LINE = b"x"
ECHO = b"ECHO:" + LINE


def main():
    args = faultlib.parse_args(
        __doc__,
        lambda p: p.add_argument("--full", action="store_true", help="1,000,000 lines"),
    )
    lines = 1_000_000 if args.full else 300_000
    verdict = faultlib.Verdict("steady_readers" + (" (full size)" if args.full else ""))
    with faultlib.Kittest(args.bin) as service:
        if service.sanitized:
            lines //= 3  # every delivery costs some ten times as much there
        probe = faultlib.Probe(service)
        sender = faultlib.connect_in_turn(service, 1)[0]
        readers = faultlib.connect_in_turn(service, READERS, small_window=True)
        probe.measure_quiet()

        # Long enough for each reader to take its share at its pace.
        patience = lines * (len(ECHO) + 2) / RATE * 1.2 + 30
        steady = faultlib.Crowd(readers, ECHO, lines, rate=RATE, timeout=patience)
        own = faultlib.Crowd([sender], ECHO, lines, timeout=patience)
        steady.start()
        own.start()
        started = time.monotonic()
        flood = threading.Thread(target=sender.send, args=((LINE + b"\r\n") * lines,), daemon=True)
        flood.start()
        steady.join(patience + 10)
        own.join(10)
        end = time.monotonic()

        verdict.figure("steady_readers_seconds", round(end - started, 1), "s")
        verdict.check(
            not steady.short(),
            f"each of the {READERS} readers got all {lines} lines "
            f"(short, as (reader, lines, closed): {steady.short()})",
        )
        verdict.check(not own.short(), f"the sender got its own {lines} lines back {own.short()}")
        drops = service.drops()
        verdict.check(not drops, f"nobody is dropped {drops[:4]}")
        verdict.check(
            all(service.console.is_open(c.handle) for c in readers + [sender]),
            "the readers and the sender stay connected",
        )
        probe.check(verdict, "steady_readers", started, end)
        probe.check_intact(verdict)
        for c in readers + [sender]:
            c.close()
        verdict.check(service.console.wait(lambda c: c.closed >= READERS + 1), "they are closed")
        verdict.check(service.stop() == 0, "SIGTERM ends the service cleanly")
    verdict.finish()


if __name__ == "__main__":
    main()
