#!/usr/bin/env python3
"""A reader that stops: a client sends 8 MB of lines and then reads nothing
more, without closing. Three times over, each beside the probe and three
clients that read everything at full speed: (a) it stops outright; (b) it
reads one byte a second; (c) it leaves after 4 s and comes back to do the
same again, three times. The probe's echoes keep coming at their pace
(the stopped client holds nobody), the stopped client is dropped (its queue
reaching the per-client bound, or its time above the high water mark running
out), and nobody else is dropped."""

import threading
import time

import faultlib

FLOOD_LINES = 80_000
FLOOD_LENGTH = 100  # 8 MB with the line ends
READERS = 3
# A stopped reader is dropped once its queue passes the per-client bound or
# once it has been stalled for 10 s, after at most 1 s above the high water
# mark before it counts as stalled; and 2 s for the drop to be seen.
DROP_WITHIN = 10 + 1 + 2
CYCLES = 3
CYCLE_SECONDS = 4.0
AFTER_SECONDS = 1.0  # the probe is watched this long after each variant


class Drops:
    """The kit's drops during one variant: those of the variant's own clients
    and those of anybody else."""

    def __init__(self, service):
        self.service = service
        self.mark = len(service.drops())
        self.others = []

    def of(self, handle):
        """The reason the kit gave for dropping `handle` since the mark, or None;
        every other drop since then goes to the others."""
        reason = None
        drops = self.service.drops()
        for h, why in drops[self.mark :]:
            if h == handle:
                reason = why
            else:
                self.others.append((h, why))
        self.mark = len(drops)
        return reason


def flood(client, tag):
    """Sends the 8 MB from a thread of its own; it ends when the service has
    taken it all or dropped the connection."""

    def send():
        try:
            client.send(faultlib.numbered_lines(tag, FLOOD_LINES, FLOOD_LENGTH))
        except OSError:
            pass

    thread = threading.Thread(target=send, daemon=True)
    thread.start()
    return thread


def trickle(client, stop):
    """Reads one byte a second until stopped or closed."""

    def read():
        client.sock.settimeout(1.0)
        while not stop.is_set():
            started = time.monotonic()
            try:
                if not client.sock.recv(1):
                    return
            except TimeoutError:
                continue
            except OSError:
                return
            stop.wait(max(0.0, 1.0 - (time.monotonic() - started)))

    thread = threading.Thread(target=read, daemon=True)
    thread.start()
    return thread


def stopped_variant(verdict, service, drops, label, reads_a_byte):
    factor = faultlib.SANITIZED_TIME_FACTOR if service.sanitized else 1
    client = faultlib.connect_in_turn(service, 1, small_window=True)[0]
    stop = threading.Event()
    if reads_a_byte:
        trickle(client, stop)
    started = time.monotonic()
    flood(client, label.encode())
    gone = service.console.wait(lambda c: not c.is_open(client.handle), DROP_WITHIN * factor)
    took = time.monotonic() - started
    stop.set()
    verdict.figure(f"{label}_dropped_after", round(took, 2), "s")
    # The kit says why on standard error, beside the console's line.
    faultlib.wait_until(
        lambda: any(h == client.handle for h, _ in service.drops()[drops.mark :]), 2
    )
    reason = drops.of(client.handle)
    verdict.check(
        gone and reason is not None,
        f"{label}: the stopped client is dropped by the kit within {DROP_WITHIN * factor} s "
        f"({round(took, 1)} s: {reason})",
    )
    time.sleep(AFTER_SECONDS)
    client.close()
    return started, time.monotonic()


def returning_variant(verdict, service, drops, label):
    """Three times: connect, flood, stop reading, leave after CYCLE_SECONDS."""
    started = time.monotonic()
    for n in range(CYCLES):
        client = faultlib.connect_in_turn(service, 1, small_window=True)[0]
        flood(client, b"%s%d" % (label.encode(), n))
        time.sleep(CYCLE_SECONDS)
        reason = drops.of(client.handle)
        verdict.figure(f"{label}_cycle{n}_dropped_by_kit", reason or "no")
        left = time.monotonic()
        client.reset()
        closed = service.console.wait(lambda c: not c.is_open(client.handle), 10)
        took = time.monotonic() - left
        verdict.check(
            closed and took <= 5,
            f"{label}: cycle {n}'s client is closed within 5 s of leaving ({round(took, 1)} s)",
        )
        drops.of(client.handle)
    time.sleep(AFTER_SECONDS)
    return started, time.monotonic()


def main():
    args = faultlib.parse_args(__doc__)
    verdict = faultlib.Verdict("stopped_reader")
    with faultlib.Kittest(args.bin) as service:
        probe = faultlib.Probe(service)
        readers = faultlib.connect_in_turn(service, READERS)
        crowd = faultlib.Crowd(readers, None)
        crowd.start()
        probe.measure_quiet()

        drops = Drops(service)
        windows = [
            (label, run(verdict, service, drops, label))
            for label, run in (
                ("stopped_reader_a", lambda *a: stopped_variant(*a, reads_a_byte=False)),
                ("stopped_reader_b", lambda *a: stopped_variant(*a, reads_a_byte=True)),
                ("stopped_reader_c", returning_variant),
            )
        ]
        crowd.stop()
        for label, (start, end) in windows:
            probe.check(verdict, label, start, end)
        probe.check_intact(verdict)
        drops.of(None)
        verdict.check(not drops.others, f"nobody else is dropped {drops.others}")
        verdict.check(
            all(service.console.is_open(c.handle) for c in readers) and not any(crowd.ended),
            "the full-speed readers stay connected",
        )
        verdict.figure("stopped_reader_reader_lines", min(crowd.lines))
        for c in readers:
            c.close()
        verdict.check(service.stop() == 0, "SIGTERM ends the service cleanly")
    verdict.finish()


if __name__ == "__main__":
    main()
