#!/usr/bin/env python3
"""A burst against slow readers: one client sends 1.5 MB of lines at once
while 20 clients read at 100 kB/s each. Every line reaches every reader, in
order, and none of them is dropped: the kit holds the sender's input while
the readers lag instead of letting their queues pass the per-client bound
(which without the hold would happen within a second), and a reader that
takes 100 kB/s is never dropped for lagging, however long that lasts. The
service's memory stays within what that hold allows: each reader's queue up
to the high water mark and one read event's worth beyond it. The hold falls
on the sender alone: the probe beside them keeps its pace.

--full runs it at the size of the acceptance test: 3 MB, 100 readers."""

import threading
import time

import faultlib

RATE = 100 * 1000  # bytes a second per reader
LENGTH = 100
HIGH_WATER_KIB = 256
READ_EVENT_KIB = 64 + 4  # one read event's input, echoed with its ECHO: prefixes
SOCKET_HOLD_KIB = 64  # the socket layer's own buffer, per socket
# The sender is held once its lines have added this much to queues above the
# mark, all readers together.
HOLD_CHARGE_KIB = 64
SLACK_KIB = 8192


def main():
    args = faultlib.parse_args(
        __doc__,
        lambda p: p.add_argument("--full", action="store_true", help="3 MB against 100 readers"),
    )
    burst_bytes, readers_count = (3_000_000, 100) if args.full else (1_500_000, 20)
    lines = burst_bytes // (LENGTH + 2)
    verdict = faultlib.Verdict("burst" + (" (full size)" if args.full else ""))
    with faultlib.Kittest(args.bin) as service:
        probe = faultlib.Probe(service)
        sender = faultlib.connect_in_turn(service, 1)[0]
        readers = faultlib.connect_in_turn(service, readers_count, small_window=True)
        probe.measure_quiet()
        rss_before = faultlib.settled_rss_kib(service)
        service.reset_peak_rss()
        # Long enough for the slowest reader to take its share at its pace.
        patience = burst_bytes * 1.1 / RATE + 30
        slow = [
            faultlib.EchoReader(c, b"burst", lines, rate=RATE, timeout=patience) for c in readers
        ]
        own = faultlib.EchoReader(sender, b"burst", lines, timeout=patience)
        for r in slow + [own]:
            r.start()
        started = time.monotonic()
        threading.Thread(
            target=sender.send,
            args=(faultlib.numbered_lines(b"burst", lines, LENGTH),),
            daemon=True,
        ).start()
        for r in slow + [own]:
            r.join()
        took = time.monotonic() - started
        peak = service.peak_rss_kib()
        probe.check(verdict, "burst", started, started + took, p99_target=False)
        probe.check_intact(verdict)

        complete = sum(r.complete() for r in slow)
        faults = [
            f"{r.client.handle}: {r.disorder or str(r.received) + ' lines'}{' (closed)' if r.ended else ''}"
            for r in slow
            if not r.complete()
        ]
        verdict.figure("burst_seconds", round(took, 1), "s")
        verdict.check(
            complete == readers_count,
            f"{complete} of {readers_count} slow readers got all {lines} lines in order {faults[:4]}",
        )
        verdict.check(own.complete(), "the sender got its own lines back in order")
        still = [c for c in readers + [sender] if service.console.is_open(c.handle)]
        verdict.check(
            len(still) == readers_count + 1,
            f"{readers_count + 1 - len(still)} clients dropped (none may be)",
        )
        limit = (
            readers_count * (HIGH_WATER_KIB + READ_EVENT_KIB + SOCKET_HOLD_KIB)
            + HOLD_CHARGE_KIB
            + SLACK_KIB
        )
        verdict.figure("burst_peak_growth", peak - rss_before, "KiB")
        if not service.sanitized:
            verdict.check(
                peak - rss_before <= limit,
                f"memory: {rss_before} KiB before, at most {peak} (at most +{limit})",
            )
        errors = service.errors()
        verdict.check("dropped client" not in errors, f"the kit dropped nobody {errors[:300]!r}")
        for c in readers + [sender]:
            c.close()
        verdict.check(service.console.wait(lambda c: c.balanced()), "the console ledger balances")
        verdict.check(service.stop() == 0, "SIGTERM ends the service cleanly")
    verdict.finish()


if __name__ == "__main__":
    main()
