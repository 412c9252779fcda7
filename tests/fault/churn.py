#!/usr/bin/env python3
"""Connection churn: tens of thousands of clients connect, are greeted and
leave again, by a close or by a reset, several at a time. Every "New client
(n)" on the console has its "Client (n) closed", the service's memory does not
grow with the number of connections it has seen, and its descriptors are
back where they started."""

import threading

import faultlib

WARM_UP = 2000  # connections before the first measure
CYCLES = 12000  # connections measured
THREADS = 8
# The service's memory after 12,000 connections may differ from the first
# measure by allocator noise, not by anything kept per connection: 66 bytes
# a connection would be 800 KB.
GROWTH_LIMIT_KIB = 384


def churn(port, count, errors):
    def worker(n):
        try:
            for i in range(n):
                client = faultlib.welcomed(port)
                if i % 4 == 3:
                    client.reset()
                else:
                    client.close()
        except Exception as e:  # noqa: BLE001 - reported as the verdict
            errors.append(repr(e))

    threads = [threading.Thread(target=worker, args=(count // THREADS,)) for _ in range(THREADS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return count // THREADS * THREADS


def main():
    args = faultlib.parse_args(__doc__)
    verdict = faultlib.Verdict("churn")
    with faultlib.Kittest(args.bin) as service:
        errors = []
        total = churn(service.port, WARM_UP, errors)
        service.console.wait(lambda c: c.closed >= total)
        rss_before = faultlib.settled_rss_kib(service)
        fds_before = service.descriptors()

        total += churn(service.port, CYCLES, errors)
        verdict.check(not errors, f"every client was greeted ({errors[:3]})")
        verdict.check(
            service.console.wait(lambda c: c.closed >= total),
            f"the console shows {total} clients closed ({service.console.closed})",
        )
        verdict.check(
            service.console.balanced(),
            f"the console ledger balances ({service.console.ledger_faults[:3]})",
        )
        verdict.check(
            service.console.opened == total, f"{total} clients announced ({service.console.opened})"
        )
        rss_after = faultlib.settled_rss_kib(service)
        fds_after = service.descriptors()
        verdict.figure("churn_rss_growth", rss_after - rss_before, "KiB")
        if not service.sanitized:
            verdict.check(
                rss_after - rss_before <= GROWTH_LIMIT_KIB,
                f"memory after {CYCLES} more connections: {rss_before} -> {rss_after} KiB "
                f"(at most +{GROWTH_LIMIT_KIB})",
            )
        verdict.check(fds_after == fds_before, f"descriptors back to {fds_before} ({fds_after})")
        probe = faultlib.welcomed(service.port)
        verdict.check(
            faultlib.round_trip(probe, b"still here") is not None, "a new client is still echoed"
        )
        probe.close()
        verdict.check(service.stop() == 0, "SIGTERM ends the service cleanly")
    verdict.finish()


if __name__ == "__main__":
    main()
