#!/usr/bin/env python3
"""Descriptor exhaustion and recovery: the service runs with `ulimit -n 64`
and 200 clients connect. It greets as many as its descriptors allow and,
while it has none left, does not spin (its CPU time stays low); as greeted
clients leave, the waiting ones are greeted in their place, until all 200
have been served; then the ledger balances and the descriptors are back."""

import time

import faultlib

LIMIT = 64
CLIENTS = 200
BATCH = 20
# Exhausted, the service looks at its listener five times a second; one that
# spun on the failing accept would burn a whole core.
CPU_LIMIT = 0.2  # seconds of CPU in the 2 s it is exhausted


def main():
    args = faultlib.parse_args(__doc__)
    verdict = faultlib.Verdict("descriptors")
    with faultlib.Kittest(args.bin, nofile=LIMIT) as service:
        fds_before = service.descriptors()
        clients = [faultlib.Client(service.port) for _ in range(CLIENTS)]
        first = service.console.wait(lambda c: c.opened >= LIMIT - fds_before, 10)
        time.sleep(0.5)  # anyone who could be greeted now has been
        greeted_first = service.console.opened
        verdict.check(
            first and greeted_first < CLIENTS,
            f"{greeted_first} clients greeted with {LIMIT} descriptors",
        )
        cpu_start = service.cpu_seconds()
        time.sleep(2)
        cpu = service.cpu_seconds() - cpu_start
        verdict.figure("descriptors_exhausted_cpu", round(cpu / 2 * 100, 1), "% of a core")
        verdict.check(
            cpu <= CPU_LIMIT, f"CPU while exhausted: {cpu:.2f} s in 2 s (at most {CPU_LIMIT})"
        )

        # Greeted clients leave a batch at a time; waiting ones come in.
        served = set()
        deadline = time.monotonic() + 40
        while len(served) < CLIENTS and time.monotonic() < deadline:
            batch = 0
            for i, client in enumerate(clients):
                if i in served or batch >= BATCH:
                    continue
                client.sock.setblocking(False)
                try:
                    data = client.sock.recv(64)
                except BlockingIOError:
                    continue
                finally:
                    client.sock.setblocking(True)
                if data.startswith(b"Welcome!"):
                    served.add(i)
                    client.close()
                    batch += 1
            time.sleep(0.05)
        verdict.check(
            len(served) == CLIENTS, f"{len(served)} of {CLIENTS} clients greeted in the end"
        )
        verdict.check(
            service.console.most_open <= LIMIT - fds_before,
            f"at most {service.console.most_open} clients at once",
        )
        verdict.check(
            service.console.wait(lambda c: c.balanced(), 10), "the console ledger balances"
        )
        verdict.check(
            faultlib.wait_until(lambda: service.descriptors() == fds_before, 10),
            f"descriptors back to {fds_before} ({service.descriptors()})",
        )
        probe = faultlib.welcomed(service.port)
        verdict.check(
            faultlib.round_trip(probe, b"recovered") is not None,
            "a new client is greeted and echoed",
        )
        probe.close()
        verdict.check(service.stop() == 0, "SIGTERM ends the service cleanly")
    verdict.finish()


if __name__ == "__main__":
    main()
