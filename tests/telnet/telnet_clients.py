"""kittest with the telnet clients its users have: inetutils telnet and
tintin++ on pseudo-terminals of their own, typed at as a user types, PuTTY's
plink driven through a pipe, and Python's telnetlib, beside a raw loopback
client that sees every byte the service sends.

  python3 tests/telnet/telnet_clients.py --mode on  [--bin DIR]
  python3 tests/telnet/telnet_clients.py --mode off [--bin DIR]

--mode on: the service's section says `telnet = yes`. The clients connect
and chat; telnet's Ctrl-C and telnetlib's option requests are refused and
reach nobody, telnet's `mode character` gets suppress-go-ahead and no echo (the raw client reads exactly the
lines typed, with no option byte and no NUL); QUIT works in line and in
character mode and from every client; a 0xFF goes out doubled.

--mode off (the default): every byte passes as it is, option requests and
0xFF included, as before there was a telnet mode.

Exit status 0 when every check held, 1 when one did not, 2 when it could
not run (a client or the build missing).
"""

import os
import pty
import select
import shutil
import signal
import struct
import subprocess
import sys
import termios
import fcntl
import time
import warnings

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "fault"))
import faultlib  # noqa: E402

with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)  # deprecated in 3.11, gone in 3.13
    import telnetlib  # noqa: E402

IAC, DONT, DO, WONT, WILL = b"\xff", b"\xfe", b"\xfd", b"\xfc", b"\xfb"
ECHO, SGA, NAWS = b"\x01", b"\x03", b"\x1f"
WAIT = 10.0


def find_program(name):
    path = shutil.which(name, path=os.environ.get("PATH", "") + ":/usr/games")
    if path is None:
        faultlib.cannot_run(f"{name} is not installed (scripts/setup.sh installs it)")
    return path


class Terminal:
    """A program on a pseudo-terminal of its own, 40 by 100, typed at as a
    user types; what it writes to the screen is kept and searched."""

    def __init__(self, argv):
        self.argv = argv
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            try:
                os.environ["TERM"] = "xterm"
                os.execv(argv[0], argv)
            finally:
                os._exit(127)
        fcntl.ioctl(self.fd, termios.TIOCSWINSZ, struct.pack("HHHH", 40, 100, 0, 0))
        self.screen = bytearray()
        self.seen = 0  # expect() looks from here on
        self.status = None

    def type(self, keys):
        for key in [keys[i : i + 1] for i in range(len(keys))]:
            os.write(self.fd, key)
            time.sleep(0.005)  # as a user types: one key at a time

    def _read(self, timeout):
        ready, _, _ = select.select([self.fd], [], [], timeout)
        if not ready:
            return False
        try:
            data = os.read(self.fd, 65536)
        except OSError:  # the program ended and the terminal closed
            data = b""
        if not data:
            return False
        self.screen += data
        return True

    def expect(self, text, timeout=WAIT):
        """True once `text` is on the screen after what the last expect found."""
        deadline = time.monotonic() + timeout
        while True:
            at = self.screen.find(text, self.seen)
            if at >= 0:
                self.seen = at + len(text)
                return True
            left = deadline - time.monotonic()
            if left <= 0 or (not self._read(left) and self.exited()):
                return self.screen.find(text, self.seen) >= 0

    def exited(self, timeout=0.0):
        deadline = time.monotonic() + timeout
        while self.status is None:
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid == self.pid:
                self.status = status
                break
            if time.monotonic() >= deadline:
                return False
            self._read(0.05)
        return True

    def tail(self):
        return bytes(self.screen[-400:])

    def close(self):
        if not self.exited():
            os.kill(self.pid, signal.SIGKILL)
            self.exited(5)
        os.close(self.fd)


def wait_for_status(telnet, text, timeout=WAIT):
    """Asks telnet for its status (its escape, then `status`) until that
    says `text`; True once it does."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        start = len(telnet.screen)
        telnet.type(b"\x1d")
        telnet.expect(b"telnet> ")
        telnet.type(b"status\r")
        telnet.expect(b"Escape character is '^]'.\r\n")
        if text in telnet.screen[start:]:
            return True
    return False


class Negotiations:
    """telnetlib's option callback: records what the service sent and
    refuses every request, as telnetlib does on its own."""

    def __init__(self):
        self.heard = []

    def __call__(self, sock, command, option):
        if command in (DO, DONT, WILL, WONT):
            self.heard.append(command + option)
        if command in (DO, WILL):
            sock.sendall(IAC + (WONT if command == DO else DONT) + option)


def lines_until(observer, count):
    lines = []
    for _ in range(count):
        line = observer.read_line(WAIT)
        if line is None:
            break
        lines.append(line)
    return lines


def scenario_on(verdict, bin_dir):
    telnet_path = find_program("inetutils-telnet")
    tintin_path = find_program("tt++")
    plink_path = find_program("plink")
    with faultlib.Kittest(bin_dir, settings=["telnet = yes"]) as service:
        port = str(service.port)
        observer = faultlib.welcomed(service.port)
        telnet = Terminal([telnet_path, "127.0.0.1", port])
        mud = Terminal([tintin_path, "-G", "-e", f"#session s 127.0.0.1 {port}"])
        negotiations = Negotiations()
        lib = telnetlib.Telnet()
        lib.set_option_negotiation_callback(negotiations)
        lib.open("127.0.0.1", service.port, WAIT)
        terminals = [telnet, mud]
        plink = None
        try:
            verdict.check(telnet.expect(b"Welcome!\r\n"), "telnet: connects and is welcomed")
            verdict.check(mud.expect(b"Welcome!"), "tintin++: connects and is welcomed")
            verdict.check(lib.read_until(b"Welcome!\r\n", WAIT).endswith(b"Welcome!\r\n"),
                          "telnetlib: connects and is welcomed")

            def everyone_hears(line, what):
                echo = b"ECHO:" + line
                got = observer.read_line(WAIT)
                verdict.check(got == echo, f"{what}: the raw client reads exactly {echo!r} (got {got!r})")
                if not verdict.check(telnet.expect(echo + b"\r\n"), f"{what}: telnet shows it"):
                    print(f"telnet's screen ends {telnet.tail()!r}")
                if not verdict.check(mud.expect(echo), f"{what}: tintin++ shows it"):
                    print(f"tintin++'s screen ends {mud.tail()!r}")
                got = lib.read_until(echo + b"\r\n", WAIT)
                verdict.check(got.endswith(echo + b"\r\n"), f"{what}: telnetlib reads it (got {got!r})")

            telnet.type(b"hello from telnet\r")
            everyone_hears(b"hello from telnet", "a line from telnet")
            mud.type(b"hello from tintin\r")
            everyone_hears(b"hello from tintin", "a line from tintin++")

            # Ctrl-C in line mode sends IP and DO TIMING-MARK; telnet then
            # shows nothing until the answer (WONT TIMING-MARK) comes.
            telnet.type(b"\x03")
            telnet.type(b"after ctrl-c\r")
            everyone_hears(b"after ctrl-c", "telnet's Ctrl-C then a line")
            mud.type(b"tintin after ctrl-c\r")
            everyone_hears(b"tintin after ctrl-c", "tintin++ after telnet's Ctrl-C")

            # Requests are refused, each once; suppress-go-ahead is agreed to,
            # and turned off again when telnetlib (which refuses all) says DONT.
            lib.get_socket().sendall(IAC + DO + ECHO + IAC + WILL + NAWS + IAC + DO + SGA)
            lib.write(b"from telnetlib\r\n")
            everyone_hears(b"from telnetlib", "telnetlib's option requests then a line")

            # 0xFF from a client is IAC IAC, one byte in the line; its echo is
            # doubled again, and telnetlib reads one.
            observer.send(b"byte \xff\xff end\r\n")
            got = observer.read_line(WAIT)
            verdict.check(got == b"ECHO:byte \xff\xff end", f"0xFF goes out doubled (got {got!r})")
            got = lib.read_until(b" end\r\n", WAIT)
            verdict.check(got.endswith(b"ECHO:byte \xff end\r\n"), f"telnetlib reads one 0xFF (got {got!r})")
            verdict.check(telnet.expect(b" end\r\n") and mud.expect(b" end"), "telnet and tintin++ get it too")
            heard = negotiations.heard  # the last answer came after the line telnetlib read
            verdict.check(heard == [WONT + ECHO, DONT + NAWS, WILL + SGA, WONT + SGA],
                          f"telnetlib: its requests answered (heard {heard!r})")

            # PuTTY's plink (its input a pipe, as a script drives it) offers
            # 21 bytes of options as it connects; none reaches anybody.
            plink = subprocess.Popen(
                [plink_path, "-telnet", "-batch", "-P", port, "127.0.0.1"],
                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            plink.stdin.write(b"hello from plink\n")
            plink.stdin.flush()
            everyone_hears(b"hello from plink", "a line from plink after its options")

            # mode character: DO SGA (agreed), DO ECHO (refused); telnet echoes
            # itself, sends each key as typed, and Enter as CR NUL.
            telnet.type(b"\x1d")
            verdict.check(telnet.expect(b"telnet> "), "telnet: its escape gives its prompt")
            telnet.type(b"mode character\r")
            verdict.check(wait_for_status(telnet, b"Operating in single character mode"),
                          "telnet: in character mode once the service has answered")
            # Keys now go as typed: Ctrl-C is the byte 0x03, not a command,
            # which shows the mode is on.
            telnet.type(b"\x03x\r")
            got = observer.read_line(WAIT)
            verdict.check(got == b"ECHO:\x03x", f"character mode is on: Ctrl-C is a byte (got {got!r})")
            lib.read_until(b"x\r\n", WAIT)
            telnet.type(b"in character mode\r")
            everyone_hears(b"in character mode", "a line in character mode")
            telnet.type(b"second line\r")
            everyone_hears(b"second line", "the next line in character mode (no NUL before it)")

            telnet.type(b"QUIT\r")
            verdict.check(telnet.expect(b"Bye!\r\n"), "telnet in character mode: QUIT gives Bye!")
            verdict.check(telnet.expect(b"Connection closed by foreign host."), "telnet: the service closes it")
            verdict.check(telnet.exited(WAIT), "telnet: ends")

            lined = Terminal([telnet_path, "127.0.0.1", port])
            terminals.append(lined)
            verdict.check(lined.expect(b"Welcome!\r\n"), "a second telnet is welcomed")
            lined.type(b"quit\r")
            verdict.check(lined.expect(b"Bye!\r\n"), "telnet in line mode: QUIT gives Bye!")
            verdict.check(lined.exited(WAIT), "telnet in line mode: the service closes it and it ends")

            mud.type(b"quit\r")
            verdict.check(mud.expect(b"Bye!"), "tintin++: QUIT gives Bye!")
            verdict.check(mud.expect(b"SESSION 's' DIED"), "tintin++: the service closes it")
            plink.stdin.write(b"QUIT\n")
            plink.stdin.flush()
            try:
                out, _ = plink.communicate(timeout=WAIT)
            except subprocess.TimeoutExpired:
                plink.kill()
                out, _ = plink.communicate()
            verdict.check(out.startswith(b"Welcome!\r\nECHO:hello from plink\r\n") and
                          out.endswith(b"ECHO:second line\r\nBye!\r\n"),
                          f"plink: welcomed, the lines, QUIT gives Bye! (got {out!r})")
            verdict.check(plink.returncode == 0, f"plink: the service closes it (status {plink.returncode})")
            lib.write(b"QUIT\r\n")
            got = lib.read_until(b"Bye!\r\n", WAIT)
            verdict.check(got.endswith(b"Bye!\r\n"), f"telnetlib: QUIT gives Bye! (got {got!r})")
            try:
                rest = lib.read_all()
            except (EOFError, ConnectionError):
                rest = b""
            except TimeoutError:
                rest = b"(no end of the stream in time)"
            verdict.check(rest == b"", f"telnetlib: then the end of the stream (got {rest!r})")

            observer.send(b"last\r\n")
            got = observer.read_line(WAIT)
            verdict.check(got == b"ECHO:last", f"the raw client got nothing besides the lines (got {got!r})")
            drops = service.drops()
            verdict.check(drops == [], f"no client was dropped (drops {drops})")
            check_bounds(verdict, service, observer)
        finally:
            for t in terminals:
                t.close()
            if plink is not None and plink.poll() is None:
                plink.kill()
                plink.wait()
            lib.close()
            observer.close()
        verdict.check(service.stop() == 0, "kittest ends cleanly")


def check_bounds(verdict, service, observer):
    """The kit's line limit counts what was typed, and a subnegotiation is
    bounded like a line."""
    limit = 65536  # kit/clients.h, kMaxLineLength
    big = faultlib.welcomed(service.port)
    try:
        big.send(b"\xff\xff" * limit + b"\r\n")  # twice the limit on the wire
        echo = b"ECHO:" + b"\xff\xff" * limit
        verdict.check(observer.read_line(WAIT) == echo, f"a line of {limit} typed 0xFF is one line")
        verdict.check(big.read_line(WAIT) == echo, "its sender gets it back too")
        big.send(b"\xff\xff" * (limit + 1) + b"\r\n")
        verdict.check(big.wait_closed(), f"{limit + 1} typed bytes are over the line limit: dropped")
        faultlib.wait_until(lambda: service.drops(), WAIT)
        drops = service.drops()
        verdict.check(len(drops) == 1 and "input line over" in drops[0][1], f"the kit says why ({drops})")
    finally:
        big.close()
    endless = faultlib.welcomed(service.port)
    try:
        endless.send(b"before\r\n\xff\xfa\x18" + b"a" * 20000 + b"\r\n")
        verdict.check(observer.read_line(WAIT) == b"ECHO:before", "the line before a subnegotiation is read")
        verdict.check(endless.wait_closed(), "a subnegotiation past its bound ends the connection")
        why = "a telnet subnegotiation over 16384 bytes; the connection is aborted"
        verdict.check(faultlib.wait_until(lambda: why in service.errors(), WAIT), "standard error says why")
        observer.send(b"still here\r\n")
        got = observer.read_line(WAIT)
        verdict.check(got == b"ECHO:still here", f"nothing of it reached anybody (got {got!r})")
    finally:
        endless.close()


def scenario_off(verdict, bin_dir):
    with faultlib.Kittest(bin_dir) as service:
        observer = faultlib.welcomed(service.port)
        negotiations = Negotiations()
        lib = telnetlib.Telnet()
        lib.set_option_negotiation_callback(negotiations)
        lib.open("127.0.0.1", service.port, WAIT)
        try:
            lib.read_until(b"Welcome!\r\n", WAIT)
            lib.get_socket().sendall(IAC + WILL + ECHO + b"x" + IAC + IAC + b"\r\0y\r\n")
            got = lines_until(observer, 2)
            verdict.check(got == [b"ECHO:\xff\xfb\x01x\xff\xff", b"ECHO:\x00y"],
                          f"every byte is relayed as it came (got {got!r})")
            lib.read_until(b"y\r\n", WAIT)  # telnetlib drops every NUL itself
            verdict.check(negotiations.heard == [WILL + ECHO],
                          f"telnetlib hears its own request relayed (heard {negotiations.heard!r})")
            observer.send(b"\xff\r\n")
            got = observer.read_line(WAIT)
            verdict.check(got == b"ECHO:\xff", f"0xFF goes out once (got {got!r})")
        finally:
            lib.close()
            observer.close()
        verdict.check(service.stop() == 0, "kittest ends cleanly")


def main():
    args = faultlib.parse_args(
        __doc__.splitlines()[0],
        lambda p: p.add_argument("--mode", choices=("on", "off"), default="off"),
    )
    verdict = faultlib.Verdict(f"telnet clients, telnet mode {args.mode}")
    (scenario_on if args.mode == "on" else scenario_off)(verdict, args.bin)
    verdict.finish()


if __name__ == "__main__":
    main()
