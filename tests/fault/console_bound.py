#!/usr/bin/env python3
"""The console bound: one client sends a flood of CONTEXT lines, each of which
writes two console lines and answers nothing. Headless, the console keeps only
the lines standard output has not taken yet, 1 MiB at most; in the window (on Qt's offscreen platform) it keeps its scroll-back
and no more. Either way the service's memory stays where it was once the
console is full; a console that kept every line would grow by some 30 bytes a
command headless, and by about 1 KB in the window."""

import re

import faultlib

HEADLESS_FLOOD = 1000000
WINDOW_FLOOD = 200000
WARM_UP = 20000  # fills the window's scroll-back (256 Ki characters) before the measure
# What the service may grow by while its console is full: headless, the
# buffer of lines standard output has not taken yet (1 MiB, full when this
# script reads slower than the service writes) and allocator noise; in the
# window the widget's own storage, which Qt compacts now and then, as well. A console that kept its lines would grow by 30 MB headless,
# and by some 200 MB in the window.
GROWTH_LIMIT_KIB = {"headless": 2048, "window": 8192}


_DROPPED = re.compile(r"^kittest: (\d+) console lines dropped \(standard output not read\)$")


def dropped_lines(console):
    """The console lines the service's notices say it dropped."""
    return sum(int(m.group(1)) for m in map(_DROPPED.match, console.snapshot()) if m)


def flood(client, count):
    """Sends count CONTEXT lines and a marker, and waits for the marker's echo:
    by then the service has handled every line before it."""
    client.send(b"CONTEXT:1\r\n" * count + b"flood done\r\n")
    while True:
        line = client.read_line(120)
        if line is None or line == b"ECHO:flood done":
            return line is not None


def run(verdict, service, where, count):
    if service.sanitized:
        count //= 10  # what is checked there is only that each line is handled
    client = faultlib.welcomed(service.port)
    verdict.check(flood(client, WARM_UP), f"{where}: the first {WARM_UP} CONTEXT lines are handled")
    rss_before = faultlib.settled_rss_kib(service)
    service.reset_peak_rss()
    verdict.check(flood(client, count), f"{where}: {count} more CONTEXT lines are handled")
    rss_after = faultlib.settled_rss_kib(service)
    peak = service.peak_rss_kib()
    verdict.figure(f"console_{where}_rss_growth", rss_after - rss_before, "KiB")
    verdict.figure(f"console_{where}_peak_growth", peak - rss_before, "KiB")
    if not service.sanitized:
        verdict.check(
            peak - rss_before <= GROWTH_LIMIT_KIB[where],
            f"{where}: memory through {count} CONTEXT lines: {rss_before} KiB, at most {peak} KiB "
            f"(at most +{GROWTH_LIMIT_KIB[where]})",
        )
    verdict.check(
        faultlib.round_trip(client, b"after the flood") is not None,
        f"{where}: the client is still echoed",
    )
    client.close()
    return count


def main():
    args = faultlib.parse_args(__doc__)
    verdict = faultlib.Verdict("console_bound")
    with faultlib.Kittest(args.bin, contexts={1: "Sysop"}) as service:
        total = WARM_UP + run(verdict, service, "headless", HEADLESS_FLOOD)
        # Lines this script did not read in time are dropped, and counted by
        # the console's notices.
        verdict.check(
            service.console.wait(
                lambda c: c.user_name_lines + c.empty_lines + dropped_lines(c) == 2 * total
            ),
            f"headless: the console wrote or counted {2 * total} user names and empty lines "
            f"({service.console.user_name_lines}, {service.console.empty_lines}, "
            f"{dropped_lines(service.console)} dropped)",
        )
        verdict.check(service.stop() == 0, "headless: SIGTERM ends the service cleanly")
    if faultlib.has_window(args.bin):
        with faultlib.Kittest(args.bin, contexts={1: "Sysop"}, window=True) as service:
            run(verdict, service, "window", WINDOW_FLOOD)
            # A window that cannot open leaves the service headless, which
            # would make the figures above the console's, not the widget's.
            verdict.check(
                not service.console.lines and "running headless" not in service.errors(),
                "window: the service ran with its window",
            )
            verdict.check(service.stop() == 0, "window: SIGTERM ends the service cleanly")
    else:
        print("kittest has no window here: the window's console is not tried")
    verdict.finish()


if __name__ == "__main__":
    main()
