#!/usr/bin/env python3
"""The memory bound under many holders, with SVCKIT32_MAX_TOTAL_OUTPUT=16M and
the probe beside it all.

First 1,000 clients each send an unfinished line of 64 KiB (no line end),
beside 200 that send one of 8 KiB: the kit's total covers what it holds of
their input as well as their output, so the largest holders are dropped until
the rest fits and the small ones all stay; the service's memory peaks within
the bound, the socket layer's bounds and a stated margin; and once they have
all left, it is given back to what it was with them connected (but for what
faultlib.KeptCeiling allows). Then 1,000 clients that never read while one
floods 1 MB of lines: the peak stays within the same allowance, the
flooder, who reads, gets every line, and the memory is given back again.
--full: 3,000 clients each time."""

import threading
import time

import faultlib

TOTAL_BOUND = 16 * 1024 * 1024
BIG = 64 * 1024  # the longest line the kit takes
SMALL = 8 * 1024
SMALLS = 200
FLOOD_LINE = b"f" * 100
FLOOD_LINES = 10_000
# The allowance beyond the kit's bound, above the service with the part's
# clients connected (their records, sockets and bookkeeping are in that
# baseline): what the socket layer may hold (16 MiB for open sockets, 16 MiB
# more for closed ones still draining) and what the allocator adds.
SOCKET_LAYER_KIB = 32 * 1024
SLACK_KIB = 8 * 1024
# Once a part's clients have all left, the service's memory is back within
# this long to where it was with them connected, before the part's trouble,
# but for what faultlib.KeptCeiling allows.
GIVEN_BACK_SECONDS = 5.0
# Of a part's rise, what the kit held (its bound) is all in the first part
# and about half in the second; kept, it would leave that much behind. Once
# given back, what stays was seen at under 1%.
KEPT_SHARE = 1 / 4


def allowance_kib():
    return TOTAL_BOUND // 1024 + SOCKET_LAYER_KIB + SLACK_KIB


def settle(service):
    """Waits until the service has read what every client sent and has
    stopped dropping clients."""
    return faultlib.wait_steady(
        lambda: (faultlib.unread_by_service(service.port), len(service.drops())), 1.0, 60
    ) and faultlib.unread_by_service(service.port) == 0


def open_now(service):
    return service.console.opened - service.console.closed


def leave(verdict, service, clients, open_before, what, label, baseline, peak):
    """They all leave; the console is back to the clients open before they
    came, and the memory back to `baseline` (measured with them connected)
    within GIVEN_BACK_SECONDS but for what the part's rise to `peak` allows."""
    for c in clients:
        c.close()
    left = time.monotonic()
    verdict.check(
        service.console.wait(lambda con: con.opened - con.closed == open_before, 30),
        f"{what}: every one of them is closed once they leave",
    )
    ceiling = faultlib.KeptCeiling(baseline, peak, KEPT_SHARE)
    if not service.sanitized:  # where the memory is not measured
        faultlib.wait_until(
            lambda: ceiling.holds(faultlib.settled_rss_kib(service)), GIVEN_BACK_SECONDS, 0.1
        )
    took = time.monotonic() - left
    rss_after = faultlib.settled_rss_kib(service)
    verdict.figure(f"{label}_after_growth", rss_after - baseline, "KiB")
    verdict.figure(f"{label}_given_back_after", round(took, 1), "s")
    if not service.sanitized:
        verdict.check(
            ceiling.holds(rss_after),
            f"{what}: memory given back within {GIVEN_BACK_SECONDS} s of their leaving: "
            + ceiling.describe(rss_after),
        )


def unfinished_lines(verdict, service, count):
    """1: the holders of unfinished lines. The probe's window of trouble."""
    rss_start = faultlib.settled_rss_kib(service)
    open_before = open_now(service)
    bigs = faultlib.connect_in_turn(service, count)
    smalls = faultlib.connect_in_turn(service, SMALLS)
    rss_connected = faultlib.settled_rss_kib(service)
    mark = len(service.drops())
    service.reset_peak_rss()
    started = time.monotonic()
    for c in smalls:
        c.send(b"s" * SMALL)
    for c in bigs:
        c.send(b"b" * BIG)
    settled = settle(service)
    end = time.monotonic()
    peak = service.peak_rss_kib()
    verdict.check(settled, "the service read every unfinished line")

    dropped = {h for h, _ in service.drops()[mark:]}
    big_dropped = sum(c.handle in dropped for c in bigs)
    small_dropped = sum(c.handle in dropped for c in smalls)
    # What stays holds at least its line each, and all of it fits the bound.
    at_least = count - (TOTAL_BOUND - SMALLS * SMALL) // BIG
    verdict.figure("memory_bound_lines_big_dropped", big_dropped)
    verdict.figure("memory_bound_lines_small_dropped", small_dropped)
    verdict.check(
        big_dropped >= at_least and small_dropped == 0,
        f"the largest holders go first: {big_dropped} of the {count} holding {BIG} bytes "
        f"dropped (at least {at_least}), {small_dropped} of the {SMALLS} holding {SMALL}",
    )
    verdict.check(
        all(service.console.is_open(c.handle) for c in smalls)
        and all(service.console.is_open(c.handle) == (c.handle not in dropped) for c in bigs),
        "the others stay connected",
    )
    limit = allowance_kib()
    verdict.figure("memory_bound_lines_clients_growth", rss_connected - rss_start, "KiB")
    verdict.figure("memory_bound_lines_peak_growth", peak - rss_connected, "KiB")
    if not service.sanitized:
        verdict.check(
            peak - rss_connected <= limit,
            f"memory with {count + SMALLS} unfinished lines: {rss_connected} KiB before, at most "
            f"{peak} (at most +{limit}: the bound, the socket layer's, {SLACK_KIB} of slack)",
        )
    leave(
        verdict, service, bigs + smalls, open_before, "the holders of unfinished lines",
        "memory_bound_lines", rss_connected, peak,
    )
    return started, end


def non_readers(verdict, service, count):
    """2: clients that never read while one floods. The probe's window."""
    rss_start = faultlib.settled_rss_kib(service)
    open_before = open_now(service)
    stalled = faultlib.connect_many(service, count, small_window=True)
    flooder = faultlib.connect_in_turn(service, 1)[0]
    rss_connected = faultlib.settled_rss_kib(service)
    service.reset_peak_rss()
    mark = len(service.drops())
    own = faultlib.Crowd([flooder], b"ECHO:" + FLOOD_LINE, FLOOD_LINES, timeout=60)
    own.start()
    started = time.monotonic()
    threading.Thread(
        target=flooder.send, args=((FLOOD_LINE + b"\r\n") * FLOOD_LINES,), daemon=True
    ).start()
    own.join(90)
    settled = settle(service)
    end = time.monotonic()
    peak = service.peak_rss_kib()

    drops = dict(service.drops()[mark:])
    dropped = set(drops)
    verdict.figure("memory_bound_flood_dropped", len(dropped))
    verdict.check(settled, "the service read the whole flood")
    verdict.check(
        not own.short() and service.console.is_open(flooder.handle),
        f"the flooder got all {FLOOD_LINES} lines back and stays "
        f"{own.short()} {drops.get(flooder.handle, '')}",
    )
    verdict.check(
        bool(dropped) and flooder.handle not in dropped,
        f"{len(dropped)} of the {count} non-readers dropped (their queues cannot all fit)",
    )
    limit = allowance_kib()
    verdict.figure("memory_bound_flood_peak_growth", peak - rss_connected, "KiB")
    if not service.sanitized:
        verdict.check(
            peak - rss_connected <= limit,
            f"memory with {count} non-readers: {rss_connected} KiB with them connected, at most "
            f"{peak} (at most +{limit}: the bound, the socket layer's, {SLACK_KIB} of slack)",
        )
    verdict.figure("memory_bound_flood_clients_growth", rss_connected - rss_start, "KiB")
    leave(
        verdict, service, stalled + [flooder], open_before, "the non-readers and the flooder",
        "memory_bound_flood", rss_connected, peak,
    )
    return started, end


def main():
    args = faultlib.parse_args(
        __doc__,
        lambda p: p.add_argument("--full", action="store_true", help="3,000 clients each time"),
    )
    count = 3000 if args.full else 1000
    verdict = faultlib.Verdict("memory_bound" + (" (full size)" if args.full else ""))
    faultlib.raise_descriptor_limit(count + SMALLS + 256)
    env = {"SVCKIT32_MAX_TOTAL_OUTPUT": "16M"}
    with faultlib.Kittest(args.bin, env=env) as service:
        if service.sanitized:
            # The memory is not measured there, and the bound is still passed.
            count = 300
        probe = faultlib.Probe(service)
        probe.measure_quiet()
        windows = [
            ("memory_bound_lines", unfinished_lines(verdict, service, count)),
            ("memory_bound_flood", non_readers(verdict, service, count)),
        ]
        for label, (start, end) in windows:
            probe.check(verdict, label, start, end, p99_target=False)
        probe.check_intact(verdict)
        verdict.check(service.stop() == 0, "SIGTERM ends the service cleanly")
    verdict.finish()


if __name__ == "__main__":
    main()
