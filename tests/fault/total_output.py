#!/usr/bin/env python3
"""The total bound: with SVCKIT32_MAX_TOTAL_OUTPUT=2M, one client sends 1.5 MB
of lines while 100 clients never read and 2 read everything. The non-readers'
queues together would pass 25 MB, each below the per-client bound; instead
the largest holders go first whenever the memory of all clients passes 2 MiB
(the kit names the total as the reason), the service's memory stays within
the bound (plus what the socket layer holds), the readers, the sender among
them, get every line in order and stay connected, and the probe beside them
keeps its pace."""

import re
import time

import faultlib

TOTAL_BOUND = 2 * 1024 * 1024
NON_READERS = 100
READERS = 3  # the sender is the first
LINES = 7500
LENGTH = 200
# What the process may hold beyond the kit's queues: the socket layer's own
# buffer of up to 64 KiB a socket (16 MiB for all of them together), and the
# allocator's slack (the queues of the clients dropped on the way were freed,
# not necessarily returned).
SOCKET_HOLD_KIB = min(64 * (NON_READERS + READERS), 16 * 1024)
SLACK_KIB = 8192


def main():
    args = faultlib.parse_args(__doc__)
    verdict = faultlib.Verdict("total_output")
    env = {"SVCKIT32_MAX_TOTAL_OUTPUT": "2M"}
    with faultlib.Kittest(args.bin, env=env) as service:
        probe = faultlib.Probe(service)
        readers = faultlib.connect_in_turn(service, READERS)
        stalled = faultlib.connect_in_turn(service, NON_READERS, small_window=True)
        probe.measure_quiet()
        rss_before = faultlib.settled_rss_kib(service)
        echo_readers = [faultlib.EchoReader(c, b"total", LINES, timeout=40) for c in readers]
        for r in echo_readers:
            r.start()
        service.reset_peak_rss()
        started = time.monotonic()
        readers[0].send(faultlib.numbered_lines(b"total", LINES, LENGTH))
        for r in echo_readers:
            r.join()
        end = time.monotonic()
        peak = service.peak_rss_kib()

        complete = sum(r.complete() for r in echo_readers)
        verdict.check(
            complete == READERS, f"{complete} of {READERS} readers got all {LINES} lines in order"
        )
        gone = service.console.wait(lambda c: not any(c.is_open(s.handle) for s in stalled), 20)
        verdict.check(gone, "every non-reader is dropped")
        probe.check(verdict, "total_output", started, end, p99_target=False)
        probe.check_intact(verdict)
        verdict.check(
            all(service.console.is_open(c.handle) for c in readers), "the readers stay connected"
        )
        by_total = len(
            re.findall(r"dropped client \d+ .*: memory of all clients over", service.errors())
        )
        verdict.figure("total_output_dropped_by_total", by_total)
        verdict.check(by_total > 0, f"{by_total} clients dropped for the total bound")
        limit = TOTAL_BOUND // 1024 + SOCKET_HOLD_KIB + SLACK_KIB
        verdict.figure("total_output_peak_growth", peak - rss_before, "KiB")
        if not service.sanitized:
            verdict.check(
                peak - rss_before <= limit,
                f"memory: {rss_before} KiB before, at most {peak} (at most +{limit})",
            )
        for c in readers:
            c.close()
        verdict.check(service.console.wait(lambda c: c.balanced()), "the console ledger balances")
        verdict.check(service.stop() == 0, "SIGTERM ends the service cleanly")
    verdict.finish()


if __name__ == "__main__":
    main()
