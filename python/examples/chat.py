#!/usr/bin/env python3
"""chat: a chat with named rooms on the Python service layer, the same
service as examples/chat in C++: clients pick a name (/nick), move between
rooms (/join), list who is in theirs (/who) and leave (/quit); every other
line goes to everyone in the sender's room. A client that sends no line for
--idle seconds is warned --warn seconds before, then disconnected.

    chat.py [--idle SECONDS] [--warn SECONDS]

The kit holds all per-client state, so the program holds none of its own:
text slot 1 is the client's name, slot 2 its room; flag 1 is NAMING until
/nick, CHATTING after, LEAVING once its connection is on its way out; timer
1 is the idle warning, timer 2 the idle drop. Idle means no line sent: the
kit's own idle deadline restarts on traffic either way, so a quiet listener
in a busy room would never idle out by it.
"""
import re
import sys

import svckit32
from svckit32 import Gone

SLOT_NAME, SLOT_ROOM = 1, 2
FLAG_STATE = 1
TIMER_WARN, TIMER_DROP = 1, 2
NAMING, CHATTING, LEAVING = 0, 1, 2  # NAMING is what the layer sets every flag to at connect
FIRST_ROOM = "lobby"
VALID_NAME = re.compile(r"[A-Za-z0-9_-]{1,16}")  # ASCII: names and rooms print as they are
HELP = [
    "* /nick NAME  choose your name (1 to 16 letters, digits, - or _), or change it",
    "* /join ROOM  move to another room (the same rules as a name); you start in lobby",
    "* /who        who is in your room",
    "* /quit       leave",
    "* Any other line goes to everyone in your room. Control characters in it are",
    "* shown, not sent: ESC as ^[, BEL as ^G, DEL as ^?, a C1 control as \\x9D, so",
    "* nobody can clear, move or ring another's terminal.",
]
USAGE = """usage: chat [--idle SECONDS] [--warn SECONDS]
  --idle  a client that sends no line for this long is disconnected (default 300)
  --warn  it is warned this long before (default 60; less than --idle)
Control characters in a line are shown to the others in caret form (ESC as ^[,
BEL as ^G), so nobody can clear or ring another's terminal; /help tells users so.
The host configuration (address, port) comes from MXHOST_CONF, the kit from the
automation registry (AUTOMATION_REGISTRY, else the per-user one).
"""


def shown(text):
    """A line as others see it: C0 controls and DEL in caret form (ESC as ^[),
    a C1 control (the code page's undefined bytes arrive as U+0081 and so on)
    as \\x81, so that no user's line can clear, move or ring another user's
    terminal."""
    out = []
    for ch in text:
        code = ord(ch)
        if code < 0x20 or code == 0x7F:
            out.append("^" + chr(code ^ 0x40))
        elif 0x80 <= code <= 0x9F:
            out.append(f"\\x{code:02X}")
        else:
            out.append(ch)
    return "".join(out)


def parse_arguments(argv):
    """(idle, warn) seconds, or an exit status."""
    seconds = {"--idle": 300, "--warn": 60}
    i = 0
    while i < len(argv):
        flag = argv[i]
        if flag in ("--help", "-h"):
            sys.stdout.write(USAGE)
            return 0
        if flag not in seconds:
            sys.stderr.write(f"chat: unknown argument '{flag}'\n{USAGE}")
            return 2
        value = argv[i + 1] if i + 1 < len(argv) else ""
        if not re.fullmatch("[0-9]+", value) or not 1 <= int(value) <= 24 * 3600:
            sys.stderr.write(f"chat: {flag} needs a number of seconds, 1 to 86400\n{USAGE}")
            return 2
        seconds[flag] = int(value)
        i += 2
    if seconds["--warn"] >= seconds["--idle"]:
        sys.stderr.write(f"chat: --warn ({seconds['--warn']}) must be less than --idle "
                         f"({seconds['--idle']})\n{USAGE}")
        return 2
    return seconds["--idle"], seconds["--warn"]


class Chat:
    def __init__(self, service, idle_seconds, warn_before_seconds):
        self.service = service
        self.idle, self.warn = idle_seconds, warn_before_seconds
        service.on_connect(self.welcome)
        service.on_line(self.handle)
        service.on_gone(self.gone)
        service.on_timer(self.timer)
        # The kit's own idle time-out (no traffic either way) counts as a drop too.
        service.on_idle(lambda c: self.leave(c, self.idle_farewell(), "idled out of",
                                             "idled out"))

    @staticmethod
    def log(c, what):
        print(f"chat: client {c.number} {what}", flush=True)

    def idle_farewell(self):
        return f"* Disconnected: no line for {self.idle} s"

    def welcome(self, c):
        self.restart_idle_timers(c)
        self.log(c, f"connected from {c.peer}")
        c.send("* Welcome. Choose a name: /nick NAME (then /join ROOM, /who, /help, /quit)")

    def handle(self, c, line):
        self.restart_idle_timers(c)
        if not line:
            return
        state = c.flag(FLAG_STATE)
        if line.startswith("/"):
            command, _, argument = line.partition(" ")
            argument = argument.strip(" \t")
            if command == "/nick":
                return self.nick(c, argument)
            if command == "/quit":
                farewell = f"* Bye, {c.slot(SLOT_NAME)}" if state != NAMING else "* Bye"
                return self.leave(c, farewell, "left", "quit")
            if command == "/help":
                for text in HELP:
                    c.send(text)
                return
            if state == NAMING:
                return c.send("* Choose a name first: /nick NAME")
            if command == "/join":
                return self.join(c, argument)
            if command == "/who":
                return self.who(c)
            return c.send(f"* Unknown command {shown(command)} (try /nick, /join, /who, /help, /quit)")
        if state == NAMING:
            return c.send("* Choose a name first: /nick NAME")
        self.to_room(c.slot(SLOT_ROOM), f"{c.slot(SLOT_NAME)}: {shown(line)}")

    def nick(self, c, name):
        if not VALID_NAME.fullmatch(name):
            return c.send("* A name is 1 to 16 letters, digits, - or _")
        if self.name_taken(name, c):
            return c.send(f"* {name} is taken")
        old = c.slot(SLOT_NAME)
        c.set_slot(SLOT_NAME, name)
        self.log(c, f"is {name}")
        if c.flag(FLAG_STATE) == NAMING:
            c.set_flag(FLAG_STATE, CHATTING)
            c.set_slot(SLOT_ROOM, FIRST_ROOM)
            c.send(f"* You are {name}, in {FIRST_ROOM}")
            self.to_room(FIRST_ROOM, f"* {name} joined {FIRST_ROOM}", c)
        else:
            c.send(f"* You are now {name}")
            self.to_room(c.slot(SLOT_ROOM), f"* {old} is now {name}", c)

    def join(self, c, room):
        if not VALID_NAME.fullmatch(room):
            return c.send("* A room is 1 to 16 letters, digits, - or _")
        old = c.slot(SLOT_ROOM)
        if room == old:
            return c.send(f"* You are in {room} already")
        name = c.slot(SLOT_NAME)
        self.to_room(old, f"* {name} left {old}", c)
        c.set_slot(SLOT_ROOM, room)
        c.send(f"* You are in {room}")
        self.to_room(room, f"* {name} joined {room}", c)

    def who(self, c):
        room = c.slot(SLOT_ROOM)
        names = [k.slot(SLOT_NAME) for k in self.in_room(room)]
        c.send(f"* In {room}: {', '.join(names)}")

    def leave(self, c, farewell, verb, why):
        """The room hears "* NAME <verb> ROOM" first; then the client gets its
        last line, and the connection closes once that line has gone out."""
        if c.flag(FLAG_STATE) == CHATTING:
            room = c.slot(SLOT_ROOM)
            self.to_room(room, f"* {c.slot(SLOT_NAME)} {verb} {room}", c)
        c.set_flag(FLAG_STATE, LEAVING)
        self.log(c, why)
        c.close_after_sending(farewell)

    def gone(self, c, why):
        # Whoever left by /quit or the idle drop has told the room already.
        if c.flag(FLAG_STATE) == LEAVING or why is Gone.SERVICE_ENDED:
            return
        if c.flag(FLAG_STATE) == CHATTING:
            room = c.slot(SLOT_ROOM)
            self.to_room(room, f"* {c.slot(SLOT_NAME)} left {room}", c)
        self.log(c, "left")

    def timer(self, c, i):
        if i == TIMER_DROP:
            self.leave(c, self.idle_farewell(), "idled out of", "idled out")
        elif i == TIMER_WARN:
            c.send(f"* Idle: send a line within {self.warn} s or be disconnected")

    def restart_idle_timers(self, c):
        c.start_timer(TIMER_WARN, self.idle - self.warn)
        c.start_timer(TIMER_DROP, self.idle)

    def in_room(self, room):
        return [k for k in self.service.clients()
                if k.flag(FLAG_STATE) == CHATTING and k.slot(SLOT_ROOM) == room]

    def to_room(self, room, text, except_client=None):
        for k in self.in_room(room):
            if k != except_client:
                k.send(text)

    def name_taken(self, name, except_client):
        return any(k != except_client and k.flag(FLAG_STATE) != NAMING and
                   k.slot(SLOT_NAME).lower() == name.lower() for k in self.service.clients())


def main(argv):
    parsed = parse_arguments(argv)
    if not isinstance(parsed, tuple):
        return parsed
    sys.stdout.reconfigure(encoding="utf-8", line_buffering=True)
    service = svckit32.Service(name="SVCKIT32 Chat", vendor="SVCKIT32 examples", program="chat")
    Chat(service, *parsed)
    service.on_started(lambda port: print(f"chat: listening on port {port}", flush=True))
    return service.run()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
