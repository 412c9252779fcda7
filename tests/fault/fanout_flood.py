#!/usr/bin/env python3
"""A fan-out flood: one client writes 64 KiB of 3-byte lines at once beside
500 clients that read everything (--full: 2,000), so that every line it sends
is to be queued for every one of them. The probe's echoes keep coming at their
pace (one read event hands out a bounded amount of work, and the rest of the
flood waits its turn behind the others), and every reader gets every line and
stays. Then, with the same readers idle, a client sends 100 short lines a
second: the probe's median stays low. Last, SIGTERM in the middle of a
bigger flood (1 MiB of such lines) ends kittest within 2 s."""

import threading
import time

import faultlib

LINE = b"x"  # 3 bytes with the line end
ECHO = b"ECHO:" + LINE
FLOOD_BYTES = 64 * 1024
LINES = FLOOD_BYTES // len(LINE + b"\r\n")
CHATTER_RATE = 100  # lines a second
CHATTER_SECONDS = 3.0
TERM_FLOOD_BYTES = 1024 * 1024
TERM_AFTER = 0.5  # seconds into that flood
TERM_WITHIN = 2.0


def chatter(client, seconds):
    """CHATTER_RATE short lines a second for `seconds`."""
    started = time.monotonic()
    n = 0
    while time.monotonic() - started < seconds:
        client.send(b"chatter %d\r\n" % n)
        n += 1
        time.sleep(max(0.0, started + n / CHATTER_RATE - time.monotonic()))
    return n


def send_until_closed(client, data):
    try:
        client.send(data)
    except OSError:
        pass  # the service ended meanwhile


def main():
    args = faultlib.parse_args(
        __doc__,
        lambda p: p.add_argument("--full", action="store_true", help="2,000 readers"),
    )
    count = 2000 if args.full else 500
    verdict = faultlib.Verdict("fanout_flood" + (" (full size)" if args.full else ""))
    faultlib.raise_descriptor_limit(count + 256)
    with faultlib.Kittest(args.bin) as service:
        factor = faultlib.SANITIZED_TIME_FACTOR if service.sanitized else 1
        if service.sanitized:
            count //= 5  # every delivery costs some ten times as much there
        probe = faultlib.Probe(service)
        sender, talker = faultlib.connect_in_turn(service, 2)
        readers = faultlib.connect_many(service, count)
        everyone = readers + [sender, talker]
        probe.measure_quiet()

        # The flood, and every reader (the sender too) reading all of it.
        crowd = faultlib.Crowd(everyone, ECHO, LINES)
        crowd.start()
        started = time.monotonic()
        sender.send((LINE + b"\r\n") * LINES)
        crowd.join(120)
        end = time.monotonic() + 0.5
        time.sleep(0.5)
        verdict.figure("fanout_flood_seconds", round(end - started, 2), "s")
        short = crowd.short()
        verdict.check(
            not short,
            f"all {count} readers, the sender and the talker got all {LINES} lines "
            f"({len(short)} short, as (reader, lines, closed): {short[:4]})",
        )
        drops = service.drops()
        verdict.check(not drops, f"nobody is dropped ({len(drops)}: {drops[:3]})")
        verdict.check(
            service.console.opened - service.console.closed == count + 4,
            f"every client is still connected ({service.console.opened - service.console.closed} "
            f"of {count + 4})",
        )

        # Short lines beside the same clients, idle now but still reading.
        idle = faultlib.Crowd(everyone, None)
        idle.start()
        chatter_started = time.monotonic()
        sent = chatter(talker, CHATTER_SECONDS)
        chatter_end = time.monotonic()
        time.sleep(0.5)
        verdict.figure("fanout_flood_chatter_lines", sent)
        idle.stop()
        probe.check(verdict, "fanout_flood", started, end)
        chatter_probe = probe.check(verdict, "fanout_flood_chatter", chatter_started, chatter_end)
        verdict.figure(
            "fanout_flood_chatter_probe_median", round(chatter_probe["p50"] * 1000, 1), "ms"
        )
        probe.check_intact(verdict)

        # SIGTERM in the middle of a flood.
        crowd = faultlib.Crowd(everyone, ECHO, TERM_FLOOD_BYTES // 3)
        crowd.start()
        threading.Thread(
            target=send_until_closed, args=(sender, (LINE + b"\r\n") * (TERM_FLOOD_BYTES // 3)),
            daemon=True,
        ).start()
        time.sleep(TERM_AFTER)
        delivered = sum(crowd.matches)
        signalled = time.monotonic()
        service.process.send_signal(faultlib.signal.SIGTERM)
        try:
            status = service.process.wait(timeout=TERM_WITHIN * factor + 10)
        except faultlib.subprocess.TimeoutExpired:
            status = None
        took = time.monotonic() - signalled
        crowd.stop()
        whole = (TERM_FLOOD_BYTES // 3) * len(everyone)
        verdict.figure("fanout_flood_term_seconds", round(took, 2), "s")
        verdict.figure("fanout_flood_term_share_delivered", f"{delivered / whole:.3f}")
        verdict.check(
            0 < delivered < whole, f"SIGTERM came mid-flood ({delivered} of {whole} lines out)"
        )
        verdict.check(
            status == 0 and took <= TERM_WITHIN * factor,
            f"SIGTERM mid-flood ends kittest cleanly within {TERM_WITHIN * factor} s "
            f"(status {status} after {round(took, 2)} s)",
        )
    verdict.finish()


if __name__ == "__main__":
    main()
