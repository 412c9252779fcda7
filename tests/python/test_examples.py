"""The Python examples end to end: the chat and kittest as child processes
with a registry and host configuration of their own, loopback clients
talking to them. (kittest's own protocol tests run against the Python
kittest as well: the CTest entry python.kittest_protocol.)"""

import os
import re
import signal
import socket
import unittest

import support

CHAT = os.path.join(support.EXAMPLES, "chat.py")
KITTEST = os.path.join(support.EXAMPLES, "kittest.py")
WELCOME = b"* Welcome. Choose a name: /nick NAME (then /join ROOM, /who, /help, /quit)"


def listening_port(program, prefix):
    line = program.wait_for_line(lambda l: l.startswith(prefix))
    return int(line[len(prefix):]) if line else -1


class ChatTest(unittest.TestCase):
    def setUp(self):
        self.sandbox = support.Sandbox()
        self.chat = support.Program(self.sandbox, [CHAT])
        self.port = listening_port(self.chat, "chat: listening on port ")
        if self.port <= 0:
            self.fail(f"the chat did not start: {self.chat.stop(signal.SIGTERM)}")
        self.users = []

    def tearDown(self):
        for u in self.users:
            u.close()
        status, errors = self.chat.stop(signal.SIGTERM)
        self.assertEqual((status, errors), (0, ""))
        self.sandbox.cleanup()

    def user(self):
        u = support.Peer(self.port)
        self.users.append(u)
        self.assertEqual(u.hear(), WELCOME)
        return u

    def join(self, name):
        u = self.user()
        u.say("/nick " + name)
        self.assertEqual(u.hear_text(), f"* You are {name}, in lobby")
        return u

    def test_names_rooms_and_who(self):
        alice = self.join("alice")
        bob = self.join("bob")
        self.assertEqual(alice.hear_text(), "* bob joined lobby")
        self.assertTrue(self.chat.wait_for_line("chat: client 2 is bob"))
        self.assertTrue(self.chat.wait_for_line(
            lambda l: re.fullmatch(r"chat: client 1 connected from 127\.0\.0\.1:\d+", l)))
        bob.say("hello, alice")
        self.assertEqual(alice.hear_text(), "bob: hello, alice")
        self.assertEqual(bob.hear_text(), "bob: hello, alice")
        bob.say("/join dev")
        self.assertEqual(bob.hear_text(), "* You are in dev")
        self.assertEqual(alice.hear_text(), "* bob left lobby")
        bob.say("anyone here?")
        self.assertEqual(bob.hear_text(), "bob: anyone here?")
        self.assertTrue(alice.quiet_for(0.2))
        carol = self.join("carol")
        carol.say("/join dev")
        self.assertEqual(carol.hear_text(), "* You are in dev")
        self.assertEqual(bob.hear_text(), "* carol joined dev")
        self.assertEqual(alice.hear_text(), "* carol joined lobby")
        self.assertEqual(alice.hear_text(), "* carol left lobby")
        carol.say("/who")
        self.assertEqual(carol.hear_text(), "* In dev: bob, carol")
        bob.say("/nick robert")
        self.assertEqual(bob.hear_text(), "* You are now robert")
        self.assertEqual(carol.hear_text(), "* bob is now robert")

    def test_refusals_say_what_is_wrong(self):
        alice = self.join("alice")
        newcomer = self.user()
        cases = [
            (newcomer, "hello", "* Choose a name first: /nick NAME"),
            (newcomer, "/join dev", "* Choose a name first: /nick NAME"),
            (newcomer, "/who", "* Choose a name first: /nick NAME"),
            (newcomer, "/nick ALICE", "* ALICE is taken"),
            (newcomer, "/nick", "* A name is 1 to 16 letters, digits, - or _"),
            (newcomer, "/nick two words", "* A name is 1 to 16 letters, digits, - or _"),
            (newcomer, "/nick seventeen-letters", "* A name is 1 to 16 letters, digits, - or _"),
            (alice, "/join no/slash", "* A room is 1 to 16 letters, digits, - or _"),
            (alice, "/dance", "* Unknown command /dance (try /nick, /join, /who, /help, /quit)"),
            (alice, "/\x1b[2J", "* Unknown command /^[[2J (try /nick, /join, /who, /help, /quit)"),
        ]
        for u, line, answer in cases:
            with self.subTest(line):
                u.say(line)
                self.assertEqual(u.hear_text(), answer)
        alice.say("")  # an empty line says nothing
        self.assertTrue(alice.quiet_for(0.2))

    def test_control_characters_are_shown_not_sent(self):
        alice = self.join("alice")
        bob = self.join("bob")
        self.assertEqual(alice.hear_text(), "* bob joined lobby")
        cases = [
            (b"\x1b[2J\x1b[H", b"^[[2J^[[H"),
            (b"ding\x07", b"ding^G"),
            (b"tab\there", b"tab^Ihere"),
            (b"nul\x00byte", b"nul^@byte"),
            (b"back\x08\x08space\x7f", b"back^H^Hspace^?"),
            (b"\x9d0;title\x07", b"\\x9D0;title^G"),  # C1 OSC: the code page's undefined 0x9D
            (b"\x81\x8d\x8f\x90", b"\\x81\\x8D\\x8F\\x90"),
            (b"^[ typed as it is", b"^[ typed as it is"),
            (b"caf\xe9 \x80 \x9b", b"caf\xe9 \x80 \x9b"),  # printable in the code page
        ]
        for line, seen in cases:
            with self.subTest(line):
                alice.say(line)
                self.assertEqual(bob.hear(), b"alice: " + seen)
                self.assertEqual(alice.hear(), b"alice: " + seen)

    def test_help_lists_the_commands_and_says_controls_are_shown(self):
        newcomer = self.user()
        newcomer.say("/help")  # before a name as well
        lines = [newcomer.hear_text() for _ in range(7)]
        self.assertTrue(lines[0].startswith("* /nick NAME"), lines[0])
        self.assertIn("ESC as ^[", " ".join(lines))
        self.assertTrue(newcomer.quiet_for(0.2))

    def test_eight_bit_text_passes_through(self):
        alice = self.join("alice")
        alice.say(b"caf\xe9 \x80 \xff")
        self.assertEqual(alice.hear(), b"alice: caf\xe9 \x80 \xff")

    def test_quit_says_bye_closes_and_tells_the_room(self):
        alice = self.join("alice")
        bob = self.join("bob")
        self.assertEqual(alice.hear_text(), "* bob joined lobby")
        bob.say("/quit")
        self.assertEqual(bob.hear_text(), "* Bye, bob")
        self.assertTrue(bob.hears_the_end())
        self.assertEqual(alice.hear_text(), "* bob left lobby")
        self.assertTrue(self.chat.wait_for_line("chat: client 2 quit"))
        shy = self.user()  # takes record 2 again: nothing of bob's is left in it
        shy.say("/quit")
        self.assertEqual(shy.hear_text(), "* Bye")
        self.assertTrue(shy.hears_the_end())
        self.assertTrue(alice.quiet_for(0.2))

    def test_a_peer_that_hangs_up_leaves_the_room(self):
        alice = self.join("alice")
        bob = self.join("bob")
        self.assertEqual(alice.hear_text(), "* bob joined lobby")
        bob.close()
        self.assertEqual(alice.hear_text(), "* bob left lobby")
        self.assertTrue(self.chat.wait_for_line("chat: client 2 left"))


class ChatStart(unittest.TestCase):
    def test_idle_users_are_warned_then_disconnected(self):
        sandbox = support.Sandbox()
        chat = support.Program(sandbox, [CHAT, "--idle", "3", "--warn", "2"])
        port = listening_port(chat, "chat: listening on port ")
        quiet = support.Peer(port)
        self.assertEqual(quiet.hear(), WELCOME)
        quiet.say("/nick quiet")
        self.assertEqual(quiet.hear_text(), "* You are quiet, in lobby")
        self.assertEqual(quiet.hear_text(), "* Idle: send a line within 2 s or be disconnected")
        self.assertEqual(quiet.hear_text(), "* Disconnected: no line for 3 s")
        self.assertTrue(quiet.hears_the_end())
        self.assertTrue(chat.wait_for_line("chat: client 1 idled out"))
        self.assertEqual(chat.stop(signal.SIGINT), (0, ""))
        quiet.close()
        sandbox.cleanup()

    def test_bad_arguments_are_refused(self):
        sandbox = support.Sandbox()
        cases = [
            (["--loud"], "chat: unknown argument '--loud'\n"),
            (["--idle"], "chat: --idle needs a number of seconds, 1 to 86400\n"),
            (["--idle", "0"], "chat: --idle needs a number of seconds, 1 to 86400\n"),
            (["--warn", "5s"], "chat: --warn needs a number of seconds, 1 to 86400\n"),
            (["--idle", "60", "--warn", "60"], "chat: --warn (60) must be less than --idle (60)\n"),
        ]
        for args, error in cases:
            with self.subTest(args):
                status, errors = support.Program(sandbox, [CHAT, *args]).stop()
                self.assertEqual(status, 2)
                self.assertEqual(errors[:errors.index("\n") + 1], error)
        sandbox.cleanup()


class KittestStart(unittest.TestCase):
    def test_a_refused_start_is_on_the_console_and_ends_the_program(self):
        with socket.socket() as held:
            held.bind(("127.0.0.1", 0))
            held.listen(1)
            busy = held.getsockname()[1]
            sandbox = support.Sandbox(host_config=f"[service SVCKIT32 Test]\nport = {busy}\n")
            kittest = support.Program(sandbox, [KITTEST, "--headless"])
            status, errors = kittest.stop()
        self.assertEqual(status, 1)
        self.assertEqual(kittest.lines, ["Starting service...", "Could not start service!"])
        self.assertEqual(errors, f'mxhost: service "SVCKIT32 Test" not started: cannot bind '
                                 f'127.0.0.1:{busy}: Address already in use (WSA error 10048)\n'
                                 f'kittest: the host did not start the service (its reason is '
                                 f'above)\n')
        sandbox.cleanup()

    def test_a_kit_that_is_not_registered_is_named(self):
        sandbox = support.Sandbox()
        os.remove(sandbox.registry)
        status, errors = support.Program(sandbox, [KITTEST]).stop()
        self.assertEqual(status, 1)
        self.assertTrue(errors.startswith(
            "kittest: cannot create SVCKIT32.Clients (0x80040154): class "
            "{6C0616F1-470E-43A2-8F84-3347748BE241} is not registered: registry "
            f"{sandbox.registry} does not exist; register it with: "), errors)
        sandbox.cleanup()


if __name__ == "__main__":
    unittest.main()
