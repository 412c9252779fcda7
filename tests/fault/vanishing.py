#!/usr/bin/env python3
"""Clients vanishing right after they spoke: while one client sends 1 MB of
lines that are echoed to everyone, 60 clients each send something and go at
once: a whole line then a reset, half a line then a reset, or half a line then
a close; half of them with small receive windows (the service queues for
them), half with the system's. The service notices every one of them soon
and closes it once, the readers get every line in order, and no descriptor
is left behind."""

import time

import faultlib

READERS = 5
EACH = 10  # clients per way of leaving and window size
LINES = 5000
LENGTH = 200
NOTICED_WITHIN = 5.0

LEAVING = (
    (b"a whole line\r\n", "reset"),
    (b"half a li", "reset"),
    (b"half a line, then the end", "close"),
)


def main():
    args = faultlib.parse_args(__doc__)
    verdict = faultlib.Verdict("vanishing")
    with faultlib.Kittest(args.bin) as service:
        fds_before = service.descriptors()
        readers = faultlib.connect_in_turn(service, READERS)
        leaving = []
        for words, how in LEAVING:
            for small in (False, True):
                for client in faultlib.connect_in_turn(service, EACH, small_window=small):
                    leaving.append((client, words, how, small))
        echo_readers, sender = faultlib.start_flood(readers, LINES, LENGTH)
        verdict.check(
            faultlib.wait_until(lambda: all(r.received > 0 for r in echo_readers)),
            "the flood is under way: every reader has its first echoes",
        )

        # Interleaved, so every way of leaving meets the flood at its height.
        order = sorted(range(len(leaving)), key=lambda i: (i % EACH, i))
        for i in order:
            client, words, how, _ = leaving[i]
            client.send(words)
            client.reset() if how == "reset" else client.close()
            time.sleep(0.002)
        last = time.monotonic()
        service.console.wait(
            lambda con: not any(con.is_open(c.handle) for c, *_ in leaving), NOTICED_WITHIN
        )
        missed = [
            f"{words!r} then {how}{' (small window)' if small else ''}: client {c.handle}"
            for c, words, how, small in leaving
            if service.console.is_open(c.handle)
        ]
        verdict.figure("vanishing_noticed_after_last", round(time.monotonic() - last, 2), "s")
        verdict.check(
            not missed,
            f"every client that left is closed within {NOTICED_WITHIN} s ({len(missed)} not: {missed[:6]})",
        )
        sender.join()
        for r in echo_readers:
            r.join()
        complete = sum(r.complete() for r in echo_readers)
        verdict.check(
            complete == READERS, f"{complete} of {READERS} readers got all {LINES} lines in order"
        )
        for c in readers:
            c.close()
        verdict.check(
            service.console.wait(lambda con: con.balanced(), 15),
            f"the console ledger balances {service.console.ledger_faults[:3]}",
        )
        verdict.check(
            faultlib.wait_until(lambda: service.descriptors() == fds_before, 10),
            f"descriptors back to {fds_before} ({service.descriptors()})",
        )
        verdict.check(service.stop() == 0, "SIGTERM ends the service cleanly")
    verdict.finish()


if __name__ == "__main__":
    main()
