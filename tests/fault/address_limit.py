#!/usr/bin/env python3
"""A limit of clients per source address: the service runs with `max clients
per address = 3`. Three clients from 127.0.0.1 are greeted; a fourth, and
then a burst of 20 more, are closed within a second with no bytes (the
console never hears of them) while the three are served; a client from
127.0.0.2 is greeted; once one of the three leaves, a newcomer from
127.0.0.1 is greeted in its place. The host says so on standard error, one
line at once and no more than one per 10 s, and the lines account for every
newcomer closed; in the end the ledger balances and the descriptors are
back."""

import os
import re
import tempfile

import faultlib
from descriptors import Watcher, check_closed, echoed

LIMIT = 3
BURST = 20

_LINE = re.compile(
    r'^mxhost: service "SVCKIT32 Test": at the limit of (\d+) clients per address; '
    r"closed (\d+) new connections? from (\S+)$",
    re.M,
)


def host_lines(service):
    """(limit, count, from) of every per-address line so far."""
    return [(int(m[1]), int(m[2]), m[3]) for m in _LINE.finditer(service.errors())]


def main():
    args = faultlib.parse_args(__doc__)
    verdict = faultlib.Verdict("address_limit")
    with tempfile.TemporaryDirectory(prefix="kittest-limit-") as scratch:
        config = os.path.join(scratch, "host.conf")
        with open(config, "w") as f:
            f.write(f"[service SVCKIT32 Test]\nport = 0\nmax clients per address = {LIMIT}\n")
        with faultlib.Kittest(args.bin, env={"MXHOST_CONF": config}) as service:
            fds_before = service.descriptors()
            watcher = Watcher()
            for _ in range(LIMIT):
                watcher.connect(service.port)
            watcher.pump(10)
            held = watcher.sockets()
            verdict.check(
                all(o[0] == "greeted" for o in watcher.outcomes()),
                f"{LIMIT} clients from 127.0.0.1 greeted",
            )

            watcher.connect(service.port)
            watcher.pump(5)
            check_closed(verdict, watcher.outcomes(LIMIT), "one more from 127.0.0.1")
            verdict.check(
                faultlib.wait_until(lambda: len(host_lines(service)) == 1, 5),
                f"the host says so at once ({host_lines(service)})",
            )

            watcher.connect(service.port, source="127.0.0.2")
            watcher.pump(5)
            verdict.check(
                watcher.outcomes(LIMIT + 1)[0][0] == "greeted", "a client from 127.0.0.2 greeted"
            )

            first = len(watcher.sockets())
            for _ in range(BURST):
                watcher.connect(service.port)
            watcher.pump(5)
            slowest = check_closed(verdict, watcher.outcomes(first), f"a burst of {BURST}")
            verdict.figure("address_limit_closed_within", round(slowest, 2), "s of its connect")
            trips = [echoed(sock, b"still here %d" % i) for i, sock in enumerate(held)]
            verdict.check(all(trips), f"the {LIMIT} from before are served meanwhile")
            verdict.check(
                service.console.opened == LIMIT + 1,
                f"the console announced only the clients let in ({service.console.opened})",
            )

            closed = service.console.closed
            held[0].close()
            verdict.check(
                service.console.wait(lambda c: c.closed > closed, 10), "one of the three leaves"
            )
            first = len(watcher.sockets())
            watcher.connect(service.port)
            watcher.pump(5)
            verdict.check(
                watcher.outcomes(first)[0][0] == "greeted",
                "a newcomer from 127.0.0.1 is greeted in its place",
            )
            verdict.check(
                len(host_lines(service)) == 1,
                f"one line while the interval lasts ({len(host_lines(service))})",
            )

            for sock in watcher.sockets():
                sock.close()
            verdict.check(
                service.console.wait(lambda c: c.balanced(), 10), "the console ledger balances"
            )
            verdict.check(
                faultlib.wait_until(lambda: service.descriptors() == fds_before, 10),
                f"descriptors back to {fds_before} ({service.descriptors()})",
            )
            verdict.check(service.stop() == 0, "SIGTERM ends the service cleanly")
            lines = host_lines(service)
            told = sum(count for _, count, _ in lines)
            verdict.check(
                told == 1 + BURST
                and all(limit == LIMIT and source == "127.0.0.1" for limit, _, source in lines),
                f"the lines account for every newcomer closed ({lines})",
            )
    verdict.finish()


if __name__ == "__main__":
    main()
