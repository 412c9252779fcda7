#!/usr/bin/env python3
"""Slow consumers: one client sends 2 MB of lines while 20 clients read every
echo and 3 never read at all. The readers get every line, in order; the
non-readers are dropped (the console closes them), the readers stay; and the
service's memory comes back down once the non-readers are gone."""

import faultlib

READERS = 20
NON_READERS = 3
LINES = 10000
LENGTH = 200
# Back down: what stays once the non-readers' queues are freed is the
# allocator's, not the queues' (3 MiB and more with the queues kept).
SETTLED_LIMIT_KIB = 1536


def main():
    args = faultlib.parse_args(__doc__)
    verdict = faultlib.Verdict("slow_consumers")
    with faultlib.Kittest(args.bin) as service:
        rss_before = faultlib.settled_rss_kib(service)
        readers = faultlib.connect_in_turn(service, READERS)
        stalled = faultlib.connect_in_turn(service, NON_READERS, small_window=True)
        sender = readers[0]
        echo_readers = [faultlib.EchoReader(c, b"slow", LINES, timeout=40) for c in readers]
        for r in echo_readers:
            r.start()
        service.reset_peak_rss()
        sender.send(faultlib.numbered_lines(b"slow", LINES, LENGTH))
        for r in echo_readers:
            r.join()
        peak = service.peak_rss_kib()

        complete = sum(r.complete() for r in echo_readers)
        faults = [r.disorder or f"{r.received} lines" for r in echo_readers if not r.complete()]
        verdict.check(
            complete == READERS,
            f"{complete} of {READERS} readers got all {LINES} lines in order {faults[:3]}",
        )
        verdict.figure(
            "slow_consumers_reader_seconds", round(max(r.took for r in echo_readers), 2), "s"
        )
        dropped = [
            c.handle
            for c in stalled
            if service.console.wait(lambda con: not con.is_open(c.handle), 20)
        ]
        verdict.check(
            len(dropped) == NON_READERS, f"{len(dropped)} of {NON_READERS} non-readers dropped"
        )
        verdict.check(all(c.wait_closed(10) for c in stalled), "their connections end")
        kept = [c.handle for c in readers if service.console.is_open(c.handle)]
        verdict.check(len(kept) == READERS, f"{len(kept)} of {READERS} readers still connected")

        rss_after = faultlib.settled_rss_kib(service)
        verdict.figure("slow_consumers_peak_growth", peak - rss_before, "KiB")
        verdict.figure("slow_consumers_settled_growth", rss_after - rss_before, "KiB")
        if not service.sanitized:
            verdict.check(
                rss_after - rss_before <= SETTLED_LIMIT_KIB,
                f"memory back down: {rss_before} KiB before, {peak} at most, {rss_after} after "
                f"(at most +{SETTLED_LIMIT_KIB})",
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
