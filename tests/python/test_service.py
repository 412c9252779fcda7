"""The Python service layer in-process: the service started here and the
message loop pumped between the steps of loopback clients. Each client is
told gone exactly once, whatever ended it; timers fall due once; a newcomer
starts clean; text crosses as the code page's bytes; a failing callback
stops the service; and nothing of the kit is left once the service ends."""

import contextlib
import gc
import io
import os
import signal
import socket
import threading
import unittest

import support
from svckit32 import Gone, Service, automation, loop

sandbox = None


def setUpModule():
    global sandbox
    sandbox = support.Sandbox()
    sandbox.enter()


def tearDownModule():
    gc.collect()
    sandbox.cleanup()


class LayerTest(unittest.TestCase):
    """A started service that records every callback as (kind, number, detail)."""

    def setUp(self):
        self.events = []
        self.service = Service(name="Python layer test", program="layer-test", poll=0.02)
        s = self.service
        s.on_connect(lambda c: self.events.append(("connect", c.number, None)))
        s.on_line(self.line)
        s.on_gone(lambda c, why: self.events.append(("gone", c.number, why)))
        s.on_timer(lambda c, i: self.events.append(("timer", c.number, i)))
        self.assertTrue(s.start())
        self.assertGreater(s.port, 0)
        self.peers = []

    def tearDown(self):
        self.service.close()
        for p in self.peers:
            p.close()

    def line(self, client, line):
        self.events.append(("line", client.number, line))
        command, _, rest = line.partition(" ")
        if command == "close":
            client.close()
        elif command == "bye":
            client.close_after_sending(rest)
        elif command == "echo":
            client.send(rest)
        elif command == "all":
            self.service.send_to_all(rest, except_client=client)

    def connect(self):
        peer = support.Peer(self.service.port, wait=lambda: loop.pump(5))
        self.peers.append(peer)
        count = len(self.of("connect"))
        self.assertTrue(support.pump_until(lambda: len(self.of("connect")) > count))
        return peer

    def of(self, kind):
        return [e for e in self.events if e[0] == kind]

    def settle(self, seconds=0.1):
        support.pump_until(lambda: False, timeout=seconds)


class GoneExactlyOnce(LayerTest):
    def test_every_end_is_reported_once_with_its_reason(self):
        def peer_closes(peer):
            peer.close()

        def service_closes(peer):
            peer.say("close")

        def last_line(peer):
            peer.say("bye so long")
            self.assertEqual(peer.hear(), b"so long")

        def service_ends(peer):
            self.service.close()

        cases = [("the peer closes", peer_closes, Gone.DISCONNECTED),
                 ("the service closes", service_closes, Gone.CLOSED),
                 ("the last line goes out", last_line, Gone.CLOSED_AFTER_SENDING),
                 ("the service ends", service_ends, Gone.SERVICE_ENDED)]
        for what, end, reason in cases:
            with self.subTest(what):
                self.events.clear()
                peer = self.connect()
                end(peer)
                self.assertTrue(support.pump_until(lambda: self.of("gone")), self.events)
                self.settle()
                self.assertEqual(self.of("gone"), [("gone", 1, reason)])
                if reason is not Gone.DISCONNECTED:
                    self.assertTrue(peer.hears_the_end())
        self.assertEqual(self.service.port, -1)

    def test_a_client_after_its_gone_callback_does_nothing(self):
        kept = []
        self.service.on_gone(lambda c, why: kept.append((c, c.slot(1), c.send("x"))))
        peer = self.connect()
        client = self.service.clients()[0]
        client.set_slot(1, "mine")
        peer.close()
        self.assertTrue(support.pump_until(lambda: kept))
        # In its gone callback it still reads its values; sends fail.
        self.assertEqual(kept[0][1:], ("mine", False))
        self.assertEqual((client.send("x"), client.slot(1), client.flag(1), client.number,
                          bool(client), client.is_open, client.state),
                         (False, "", 0, 0, False, False, "free"))

    def test_lines_after_the_last_line_are_kept_only_when_asked(self):
        for keep, lines in ((False, ["bye last"]), (True, ["bye last", "one", "two"])):
            with self.subTest(keep_reading=keep):
                self.events.clear()
                self.service.on_line(lambda c, line: (
                    self.events.append(("line", c.number, line)),
                    line.startswith("bye") and c.close_after_sending("last", keep_reading=keep)))
                peer = self.connect()
                peer.say(b"bye last\r\none\r\ntwo", end=b"\r\n")
                self.assertEqual(peer.hear(), b"last")
                self.assertTrue(support.pump_until(lambda: self.of("gone")))
                self.settle()
                self.assertEqual([e[2] for e in self.of("line")], lines)
                self.assertEqual(self.of("gone"), [("gone", 1, Gone.CLOSED_AFTER_SENDING)])


class Idle(LayerTest):
    """The kit's idle time-out, 300 s without traffic, on the loop's clock moved on
    once the connection's first events (which restart the idle time) are past."""

    def test_without_a_callback_the_layer_closes_the_idle_client(self):
        peer = self.connect()
        self.settle()
        loop.advance_clock_for_testing(301_000)
        self.assertTrue(support.pump_until(lambda: self.of("gone")))
        self.settle()
        self.assertEqual(self.of("gone"), [("gone", 1, Gone.IDLE)])
        self.assertTrue(peer.hears_the_end())

    def test_with_a_callback_it_decides_and_is_asked_at_every_poll(self):
        asked = []
        self.service.on_idle(lambda c: asked.append(c.number))
        peer = self.connect()
        self.settle()
        loop.advance_clock_for_testing(301_000)
        self.assertTrue(support.pump_until(lambda: len(asked) >= 3))
        self.assertEqual(set(asked), {1})
        self.assertEqual(self.of("gone"), [])
        peer.say("echo awake")  # traffic restarts the idle time
        self.assertEqual(peer.hear(), b"awake")
        count = len(asked)
        self.settle(0.2)
        self.assertEqual(len(asked), count)
        self.assertTrue(self.service.clients()[0].is_open)


class Clients(LayerTest):
    def test_timers_fall_due_once_and_can_be_moved_or_stopped(self):
        peer = self.connect()
        client = self.service.clients()[0]
        client.start_timer(3, 0)
        client.start_timer(4, 0)
        client.stop_timer(4)
        client.start_timer(5, 3600)
        self.assertTrue(support.pump_until(lambda: self.of("timer")))
        self.settle(0.2)
        self.assertEqual(self.of("timer"), [("timer", 1, 3)])
        peer.close()

    def test_a_newcomer_keeps_nothing_of_the_last_client_of_its_record(self):
        first = self.connect()
        c = self.service.clients()[0]
        c.set_slot(1, "old name")
        c.set_flag(2, 5)
        c.start_timer(1, 1)
        first.close()
        self.assertTrue(support.pump_until(lambda: self.of("gone")))
        self.connect()
        c = self.service.clients()[0]
        self.assertEqual((c.number, c.slot(1), c.flag(2)), (1, "", 0))
        self.settle(1.2)
        self.assertEqual(self.of("timer"), [])

    def test_indexes_outside_1_to_20_are_refused(self):
        self.connect()
        c = self.service.clients()[0]
        for call in (lambda: c.slot(0), lambda: c.set_slot(21, "x"), lambda: c.flag(-1),
                     lambda: c.set_flag(True, 1), lambda: c.start_timer(21, 1),
                     lambda: c.stop_timer("1")):
            with self.assertRaises(IndexError):
                call()

    def test_send_to_all_and_the_order_of_clients(self):
        peers = [self.connect() for _ in range(3)]
        self.assertEqual([c.number for c in self.service.clients()], [1, 2, 3])
        self.assertEqual(self.service.client_count, 3)
        peers[1].say("all hello")
        self.assertEqual(peers[0].hear(), b"hello")
        self.assertEqual(peers[2].hear(), b"hello")
        self.assertTrue(peers[1].quiet_for(0.1))

    def test_the_peer_is_the_clients_address(self):
        peer = self.connect()
        host, port = peer.sock.getsockname()
        self.assertEqual(self.service.clients()[0].peer, f"{host}:{port}")


class Text(LayerTest):
    def test_lines_cross_as_the_code_pages_bytes(self):
        peer = self.connect()
        cases = [("caf\u00e9 \u20ac", b"caf\xe9 \x80"),
                 ("\U0001F600 beyond 16 bits is one character", b"? beyond 16 bits is one character"),
                 ("\u0100\u0416 without a byte", b"?? without a byte"),
                 ("", b"")]
        client = self.service.clients()[0]
        for text, wire in cases:
            with self.subTest(text):
                self.assertTrue(client.send(text))
                self.assertEqual(peer.hear(), wire)
        peer.say(b"caf\xe9 \x80 \xff")
        self.assertTrue(support.pump_until(lambda: self.of("line")))
        self.assertEqual(self.of("line"), [("line", 1, "caf\u00e9 \u20ac \u00ff")])

    def test_a_line_that_is_no_str_is_refused(self):
        self.connect()
        with self.assertRaises(TypeError):
            self.service.clients()[0].send(b"bytes")


class Run(unittest.TestCase):
    """run() in this process: a client connects from another thread, and the
    service is ended by stop() from a callback, or by SIGTERM or SIGINT; the
    signal handlers that were there before are put back."""

    @staticmethod
    def connect_and_wait(port):
        with socket.create_connection(("127.0.0.1", port)) as peer:
            peer.recv(1)  # until the service's end closes it

    def test_run_ends_by_stop_or_a_signal_and_puts_the_handlers_back(self):
        def by_stop(service, client):
            service.stop()

        def by_signal(sig):
            return lambda service, client: os.kill(os.getpid(), sig)

        before = {s: signal.getsignal(s) for s in (signal.SIGINT, signal.SIGTERM)}
        for what, end in (("stop", by_stop), ("SIGTERM", by_signal(signal.SIGTERM)),
                          ("SIGINT", by_signal(signal.SIGINT))):
            with self.subTest(what):
                service = Service(name="Python run test")
                gone = []
                service.on_started(lambda port: threading.Thread(
                    target=self.connect_and_wait, args=(port,), daemon=True).start())
                service.on_connect(lambda c: end(service, c))
                service.on_gone(lambda c, why: gone.append(why))
                self.assertEqual(service.run(), 0)
                self.assertEqual(gone, [Gone.SERVICE_ENDED])
                self.assertEqual({s: signal.getsignal(s) for s in before}, before)


class Failures(unittest.TestCase):
    def test_a_failing_callback_stops_the_service_and_says_why(self):
        service = Service(name="Python failing test", program="failing")
        service.on_connect(lambda c: 1 / 0)
        err = io.StringIO()
        with contextlib.redirect_stderr(err):
            self.assertTrue(service.start())
            peer = support.Peer(service.port, wait=lambda: loop.pump(5))
            self.assertTrue(support.pump_until(lambda: not loop.pump(10)))
        self.assertIn("failing: a callback failed; stopping:", err.getvalue())
        self.assertIn("ZeroDivisionError", err.getvalue())
        service.close()
        peer.close()

    def test_the_caller_gives_the_port_or_a_bad_address(self):
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            free = probe.getsockname()[1]
        with Service(name="Python port test", port=free) as service:
            self.assertTrue(service.start())
            self.assertEqual(service.port, free)
        err = io.StringIO()
        with contextlib.redirect_stderr(err):
            service = Service(name="Python address test", address="localhost", program="bad")
            self.assertFalse(service.start())
        self.assertEqual(err.getvalue(), 'bad: bad address "localhost" (an IPv4 address in '
                                         'dotted form, as 127.0.0.1)\n')
        self.assertEqual(support.os.environ["MXHOST_CONF"], sandbox.config, "not put back")

    def test_nothing_of_the_kit_is_left_once_the_service_ends(self):
        service = Service(name="Python leak test")
        self.assertTrue(service.start())
        peer = support.Peer(service.port, wait=lambda: loop.pump(5))
        self.assertTrue(support.pump_until(lambda: service.client_count == 1))
        service.close()
        del service
        gc.collect()
        automation.free_unused_libraries()
        self.assertFalse(support.mapped("libsvckit32.so"), "an object of the kit is still held")
        peer.close()


if __name__ == "__main__":
    unittest.main()
