#!/usr/bin/env python3
"""Resets in mid-send: while one client sends 1 MB of lines that are echoed to
everyone, 40 clients end their connections with a reset while the service is
still sending to them: 30 after reading part of the flood, 10 without reading
any. The service closes each of them once and soon, the 10 readers that stay
get every line in order, no descriptor is left behind, and it still serves a
newcomer."""

import random
import time

import faultlib

READERS = 10
RESET_READING = 30
RESET_UNREAD = 10
LINES = 5000
LENGTH = 200
# A reset is noticed at the next read or write event: well within this.
NOTICED_WITHIN = 5.0


def main():
    args = faultlib.parse_args(__doc__)
    verdict = faultlib.Verdict("resets")
    with faultlib.Kittest(args.bin) as service:
        fds_before = service.descriptors()
        readers = faultlib.connect_in_turn(service, READERS)
        # Small windows: what they do not read waits in the service's queues,
        # so their resets come while it is sending to them.
        leaving = faultlib.connect_in_turn(service, RESET_READING + RESET_UNREAD, small_window=True)
        echo_readers, sender = faultlib.start_flood(readers, LINES, LENGTH)

        rng = random.Random(8)
        for i, client in enumerate(leaving):
            if i < RESET_READING:
                want = rng.randrange(1, 100000)
                while want > 0:
                    data = client.sock.recv(want)
                    if not data:
                        break
                    want -= len(data)
            client.reset()
            time.sleep(0.005)
        last_reset = time.monotonic()
        handles = [c.handle for c in leaving]
        gone = service.console.wait(
            lambda con: not any(con.is_open(h) for h in handles), NOTICED_WITHIN
        )
        verdict.figure("resets_noticed_after_last", round(time.monotonic() - last_reset, 2), "s")
        open_ones = [h for h in handles if service.console.is_open(h)]
        verdict.check(
            gone,
            f"the console closes all {len(handles)} clients that reset, within {NOTICED_WITHIN} s {open_ones}",
        )
        sender.join()
        for r in echo_readers:
            r.join()

        complete = sum(r.complete() for r in echo_readers)
        verdict.check(
            complete == READERS, f"{complete} of {READERS} readers got all {LINES} lines in order"
        )
        verdict.check(
            all(service.console.is_open(c.handle) for c in readers), "the readers stay connected"
        )
        for c in readers:
            c.close()
        verdict.check(
            service.console.wait(lambda con: con.balanced()),
            f"the console ledger balances {service.console.ledger_faults[:3]}",
        )
        verdict.check(
            faultlib.wait_until(lambda: service.descriptors() == fds_before, 10),
            f"descriptors back to {fds_before} ({service.descriptors()})",
        )
        newcomer = faultlib.welcomed(service.port)
        verdict.check(
            faultlib.round_trip(newcomer, b"hello") is not None, "a newcomer is greeted and echoed"
        )
        newcomer.close()
        verdict.check(service.stop() == 0, "SIGTERM ends the service cleanly")
    verdict.finish()


if __name__ == "__main__":
    main()
