#!/usr/bin/env python3
"""A reader that pulses: a client floods itself (its own lines' echoes fill
its queue past the high water mark), stops reading for 3.5 s, then reads until
its queue is empty, and again, and again. Beside it the probe and two clients
that read everything at full speed. The probe's echoes keep coming at their
pace through every pause, and the pulsing client is dropped in the end: its
time above the mark adds up over the pauses (the short drains between them do
not wipe it out), so it goes once that reaches the kit's 10 s."""

import time

import faultlib

LENGTH = 100  # bytes a line before its CR LF
ECHOED = LENGTH + len(b"ECHO:\r\n")
CHUNK_LINES = 1000
# What the service itself should hold for the client in a pause (the socket
# layer's buffer of up to 64 KiB included): well above the high water mark
# (256 KiB), well below the per-client bound (1 MiB). The kernels' share in
# front of it varies: the service's send buffer grows while the client does
# not read, to some 3 MB here. So the client sends until the echoes beyond
# what the kernels hold make up this much.
SERVICE_HOLDS = 512 * 1024
FILL_SECONDS = 2.0  # how long a pause's sending may go on
PAUSE_SECONDS = 3.5
# 10 s of stalled time take three pauses; six give it room, and without the
# sum over pauses it would never be dropped.
MAX_PULSES = 6
READERS = 2
AFTER_SECONDS = 1.0


def fill(client, service, tag):
    """Sends the pause's lines, and goes on looking until the service has read
    them all (the kernels' share can still grow until then), sending more
    whenever what the echoes of all of them leave to the service falls short.
    Their count."""
    sent = 0
    deadline = time.monotonic() + FILL_SECONDS
    while time.monotonic() < deadline:
        to_client, to_service = faultlib.in_kernels(client, service.port)
        short = SERVICE_HOLDS - (sent * ECHOED - to_client)
        if short > 0:
            count = max(CHUNK_LINES, -(-short // ECHOED))
            try:
                client.send(faultlib.numbered_lines(tag, count, LENGTH, first=sent))
            except OSError:
                break
            sent += count
        elif to_service == 0:
            break
        time.sleep(0.01)  # for the service to take them in and the kernels to fill
    return sent


def drain(client, tag, last, timeout):
    """Reads until the echo of the pause's last line came (everything before it
    has been taken); False when the connection ended or it did not come."""
    want = b"ECHO:%s %d " % (tag, last)
    deadline = time.monotonic() + timeout
    while True:
        line = client.read_line(max(0.0, deadline - time.monotonic()))
        if line is None:
            return False
        if line.startswith(want):
            return True


def main():
    args = faultlib.parse_args(__doc__)
    verdict = faultlib.Verdict("pulsing_reader")
    with faultlib.Kittest(args.bin) as service:
        factor = faultlib.SANITIZED_TIME_FACTOR if service.sanitized else 1
        probe = faultlib.Probe(service)
        readers = faultlib.connect_in_turn(service, READERS)
        crowd = faultlib.Crowd(readers, None)
        crowd.start()
        pulser = faultlib.connect_in_turn(service, 1, small_window=True)[0]
        probe.measure_quiet()
        mark = len(service.drops())

        def gone(timeout):
            return service.console.wait(lambda c: not c.is_open(pulser.handle), timeout)

        started = time.monotonic()
        dropped_in = None
        for n in range(1, MAX_PULSES + 1):
            pause_started = time.monotonic()
            tag = b"pulse%d" % n
            lines = fill(pulser, service, tag)
            verdict.figure(f"pulsing_reader_pulse{n}_lines", lines)
            verdict.figure(
                f"pulsing_reader_pulse{n}_fill", round(time.monotonic() - pause_started, 2), "s"
            )
            if gone(PAUSE_SECONDS - (time.monotonic() - pause_started)):
                dropped_in = n
                break
            to_client, to_service = faultlib.in_kernels(pulser, service.port)
            verdict.figure(
                f"pulsing_reader_pulse{n}_service_holds",
                (lines - to_service // (LENGTH + 2)) * ECHOED - to_client,
                "bytes (as far as the kernels tell)",
            )
            drain_started = time.monotonic()
            if not drain(pulser, tag, lines - 1, 20 * factor):
                if gone(5):
                    dropped_in = n
                break
            verdict.figure(
                f"pulsing_reader_pulse{n}_drain", round(time.monotonic() - drain_started, 2), "s"
            )
        dropped_at = time.monotonic() - started
        time.sleep(AFTER_SECONDS)
        end = time.monotonic()
        crowd.stop()

        drops = service.drops()[mark:]
        own = [why for h, why in drops if h == pulser.handle]
        others = [(h, why) for h, why in drops if h != pulser.handle]
        verdict.figure("pulsing_reader_dropped_in_pulse", dropped_in or "never")
        verdict.figure("pulsing_reader_dropped_after", round(dropped_at, 2), "s")
        what = (
            f"the pulsing client is dropped by the kit within {MAX_PULSES} pulses "
            f"(pulse {dropped_in}, {round(dropped_at, 1)} s: {own})"
        )
        if service.sanitized and not own:
            # Under the sanitizers the service echoes so slowly that the
            # system's send buffer takes all a pause leaves: the kit's own
            # queue for the client never passes its high water mark, so it
            # never lags, and the probe has nothing to suffer from it.
            print(f"info: {what}; not checked under the sanitizers", flush=True)
        else:
            verdict.check(dropped_in is not None and bool(own), what)
        probe.check(verdict, "pulsing_reader", started, end)
        probe.check_intact(verdict)
        verdict.check(not others, f"nobody else is dropped {others}")
        verdict.check(
            all(service.console.is_open(c.handle) for c in readers) and not any(crowd.ended),
            "the full-speed readers stay connected",
        )
        pulser.close()
        for c in readers:
            c.close()
        verdict.check(service.stop() == 0, "SIGTERM ends the service cleanly")
    verdict.finish()


if __name__ == "__main__":
    main()
