#!/usr/bin/env python3
"""Slow consumers, twice over: each round one client sends 2 MB of lines while
20 clients read every echo and 5 never read at all. The readers get every
line, in order, and stay; the non-readers are dropped (the console closes
them); the five hold nobody up meanwhile (a client sending now and then, the
probe, keeps its pace beside them, and once they have taken nothing for a
second they no longer hold the sender either); and once they are gone the
service's memory comes back down, round after round, to where a round of the
same flood without the non-readers (run first, in the same service) left it:
within half of what the round made it rise (faultlib.KeptCeiling)."""

import time

import faultlib

READERS = 20
NON_READERS = 5
ROUNDS = 2
LINES = 10000
LENGTH = 200
# Of what a round makes the memory rise, the five non-readers' queues (up to
# the per-client bound each) are the most; kept, they would leave more than
# half of it behind. What the allocator keeps was seen at up to 30%.
KEPT_SHARE = 1 / 2


def run_round(verdict, service, readers, n, non_readers=NON_READERS):
    """One round; the probe's window of trouble."""
    stalled = []
    if non_readers:
        stalled = faultlib.connect_in_turn(service, non_readers, small_window=True)
    started = time.monotonic()
    tag = b"slow%d" % n
    echo_readers = [faultlib.EchoReader(c, tag, LINES, timeout=40) for c in readers]
    for r in echo_readers:
        r.start()
    readers[0].send(faultlib.numbered_lines(tag, LINES, LENGTH))
    for r in echo_readers:
        r.join()

    complete = sum(r.complete() for r in echo_readers)
    faults = [r.disorder or f"{r.received} lines" for r in echo_readers if not r.complete()]
    verdict.check(
        complete == READERS,
        f"round {n}: {complete} of {READERS} readers got all {LINES} lines in order {faults[:3]}",
    )
    verdict.figure(
        f"slow_consumers_round{n}_reader_seconds", round(max(r.took for r in echo_readers), 2), "s"
    )
    dropped = [
        c.handle for c in stalled if service.console.wait(lambda con: not con.is_open(c.handle), 20)
    ]
    verdict.check(
        len(dropped) == non_readers,
        f"round {n}: {len(dropped)} of {non_readers} non-readers dropped",
    )
    verdict.check(all(c.wait_closed(10) for c in stalled), f"round {n}: their connections end")
    kept = [c.handle for c in readers if service.console.is_open(c.handle)]
    verdict.check(len(kept) == READERS, f"round {n}: {len(kept)} of {READERS} readers stay")
    return started, time.monotonic()


def main():
    args = faultlib.parse_args(__doc__)
    verdict = faultlib.Verdict("slow_consumers")
    with faultlib.Kittest(args.bin) as service:
        probe = faultlib.Probe(service)
        readers = faultlib.connect_in_turn(service, READERS)
        probe.measure_quiet()
        # The baseline: the same flood through the same readers, nobody
        # stalled, so that what the allocator keeps of such a round is in it.
        rss_connected = faultlib.settled_rss_kib(service)
        run_round(verdict, service, readers, 0, non_readers=0)
        baseline = faultlib.settled_rss_kib(service)
        verdict.figure("slow_consumers_baseline_growth", baseline - rss_connected, "KiB")
        windows = []
        for n in range(1, ROUNDS + 1):
            service.reset_peak_rss()
            windows.append(run_round(verdict, service, readers, n))
            settled = faultlib.settled_rss_kib(service)
            ceiling = faultlib.KeptCeiling(baseline, service.peak_rss_kib(), KEPT_SHARE)
            verdict.figure(f"slow_consumers_round{n}_peak_growth", ceiling.rise, "KiB")
            verdict.figure(f"slow_consumers_round{n}_kept", settled - baseline, "KiB")
            if not service.sanitized:
                verdict.check(
                    ceiling.holds(settled),
                    f"round {n}: memory back down: {ceiling.describe(settled)}",
                )
        for n, (start, end) in enumerate(windows, 1):
            probe.check(verdict, f"slow_consumers_round{n}", start, end, p99_target=False)
        probe.check_intact(verdict)

        verdict.check(
            faultlib.round_trip(readers[1], b"after") is not None, "a reader is still echoed"
        )
        for c in readers:
            c.close()
        verdict.check(
            service.console.wait(lambda con: con.balanced()), "the console ledger balances"
        )
        verdict.check(service.stop() == 0, "SIGTERM ends the service cleanly")
    verdict.finish()


if __name__ == "__main__":
    main()
