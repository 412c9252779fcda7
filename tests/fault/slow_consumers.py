#!/usr/bin/env python3
"""Slow consumers, twice over: each round one client sends 2 MB of lines while
20 clients read every echo and 5 never read at all. The readers get every
line, in order, and stay; the non-readers are dropped (the console closes
them); the five hold nobody up meanwhile (a client sending now and then, the
probe, keeps its pace beside them, and once they have taken nothing for a
second they no longer hold the sender either); and once they are gone the
service's memory comes back down: nearly to where it started, and the second
round leaves nothing the first did not."""

import time

import faultlib

READERS = 20
NON_READERS = 5
ROUNDS = 2
LINES = 10000
LENGTH = 200
# What may stay after the first round: a live socket's send buffer in the
# socket layer (up to 64 KiB while bytes wait in it), and what the allocator
# keeps of what was freed.
KEPT_PER_SOCKET_KIB = 64
SLACK_KIB = 2560
# And after the second: the same storage again, reused, give or take what the
# allocator keeps (up to about 2.3 MB was seen on a machine loaded with other
# builds); the five dropped queues kept would be over 5 MB.
ROUND_GROWTH_LIMIT_KIB = 4096


def run_round(verdict, service, readers, n):
    """One round; the probe's window of trouble."""
    stalled = faultlib.connect_in_turn(service, NON_READERS, small_window=True)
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
        len(dropped) == NON_READERS,
        f"round {n}: {len(dropped)} of {NON_READERS} non-readers dropped",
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
        rss_before = faultlib.settled_rss_kib(service)
        service.reset_peak_rss()
        settled = []
        windows = []
        for n in range(1, ROUNDS + 1):
            windows.append(run_round(verdict, service, readers, n))
            settled.append(faultlib.settled_rss_kib(service))
        peak = service.peak_rss_kib()
        for n, (start, end) in enumerate(windows, 1):
            probe.check(verdict, f"slow_consumers_round{n}", start, end, p99_target=False)
        probe.check_intact(verdict)

        verdict.figure("slow_consumers_peak_growth", peak - rss_before, "KiB")
        verdict.figure("slow_consumers_settled_growth", settled[0] - rss_before, "KiB")
        verdict.figure("slow_consumers_second_round_growth", settled[1] - settled[0], "KiB")
        if not service.sanitized:
            limit = KEPT_PER_SOCKET_KIB * READERS + SLACK_KIB
            verdict.check(
                settled[0] - rss_before <= limit,
                f"memory back down: {rss_before} KiB before, {peak} at most, {settled[0]} after "
                f"(at most +{limit})",
            )
            verdict.check(
                settled[1] - settled[0] <= ROUND_GROWTH_LIMIT_KIB,
                f"the second round leaves {settled[1]} KiB after {settled[0]} "
                f"(at most +{ROUND_GROWTH_LIMIT_KIB})",
            )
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
