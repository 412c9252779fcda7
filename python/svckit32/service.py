"""A service on the SVCKIT32 kit, in Python: a Service with callbacks for a
client that connects, a line that arrives, a timer that falls due and a
client that is gone; Client values that send, close and keep per-client
values; run() for the message loop. It is the C++ service layer
(service/service.h) for Python, on the same rules, and drives the kit
late-bound through svckit32.automation.

    service = svckit32.Service(name="Hello", program="hello")

    @service.on_connect
    def welcome(client):
        client.send("Hello!")

    @service.on_line
    def answer(client, line):
        if line == "QUIT":
            client.close_after_sending("Goodbye.")
        else:
            client.send(line.upper())

    raise SystemExit(service.run())

What the layer does for a service, so that it need not:
  - creates the kit (SVCKIT32.Clients, through the automation registry),
    its message window and the poll timer, and routes the kit's
    notifications;
  - reports every client gone exactly once, whatever ended it (Gone says
    what): the peer, a drop by the kit, the idle time-out, the close after
    the last line, the service's own close, or the service's end;
  - gives every newcomer a clean record: empty text slots, flags 0, no
    timer running;
  - text is str both ways. On the wire each character is one byte of the
    kit's code page (Windows-1252): a character without a byte there goes
    out as '?' (one per character, also above U+FFFF); each byte received
    is decoded by the code page.

Callbacks run on the thread that called run() (or start() and then pumped
the loop), one at a time; gone callbacks never run inside another callback.
An exception from a callback is printed on standard error and stops the
service, as in the C++ layer.
"""

import ctypes
import enum
import os
import signal
import socket
import struct
import sys
import threading
import traceback

from . import _native, automation, host, loop

CLIENT_VALUES = 20  # text slots, flags and timers per client: numbers 1 to 20

# The kit's class, by its fixed identifier: a failed creation then names the
# command that registers it.
CLSID_CLIENTS = "{6C0616F1-470E-43A2-8F84-3347748BE241}"
ACCEPT_MESSAGE = 1024
CLIENT_MESSAGE = 1025
_ACCEPTED = 8  # ProcessIncoming: a connection was accepted and added
_DATA_ARRIVED = 1  # ProcessMessage: lines may be ready
_CLIENT_GONE = 4  # ProcessMessage: the client went away
_DUE_IDLE = 1  # CheckTimeouts: the idle bit; timer i is 2 ** (i + 1)
_POLL_TIMER = 1
# A timer that is not running is set this far ahead: a timer the kit has
# never been given holds a date long past and would be due on every check.
_NEVER = 10 * 365 * 24 * 3600


class Gone(enum.Enum):
    """Why a client is gone."""
    DISCONNECTED = "disconnected"  # the peer closed or reset, or the kit dropped the connection
    IDLE = "idle"  # 300 s without traffic either way, and no on_idle callback is set
    CLOSED = "closed"  # the service called Client.close
    CLOSED_AFTER_SENDING = "closed after sending"  # the last line of close_after_sending went out
    SERVICE_ENDED = "service ended"  # the service stopped with the client still connected

    def __str__(self):
        return self.value


def _index(i):
    if not isinstance(i, int) or isinstance(i, bool) or not 1 <= i <= CLIENT_VALUES:
        raise IndexError(f"index {i!r}: a slot, flag or timer is 1 to {CLIENT_VALUES}")
    return i


def _wire(text):
    """A line as the kit should send it: a character above U+FFFF becomes one
    replacement character, so that the kit writes one '?' for it."""
    if not isinstance(text, str):
        raise TypeError(f"a line is a str, not {type(text).__name__}")
    return text if text.isascii() else "".join(c if ord(c) <= 0xFFFF else "\uFFFD" for c in text)


# Where a connection stands:
_OPEN = "open"  # connected; lines are delivered, sends go out
_CLOSING = "closing"  # close_after_sending was called: no sends, no lines
_GONE = "gone"  # closed, the gone callback not yet delivered: getters still work
_FREE = "free"  # no connection: every call on a Client for it does nothing


class Client:
    """One connection, as a small value to keep and compare. It is valid from
    the connect callback until its gone callback returns; after that every
    call on it does nothing (send returns False, getters "" and 0)."""

    __slots__ = ("_service", "_handle", "_serial")

    def __init__(self, service, handle, serial):
        self._service = service
        self._handle = handle
        self._serial = serial

    def __eq__(self, other):
        return (isinstance(other, Client) and self._service is other._service and
                self._handle == other._handle and self._serial == other._serial)

    def __hash__(self):
        return hash((self._handle, self._serial))

    def __repr__(self):
        return f"<svckit32.Client {self._handle} {self.state}>"

    def _entry(self):
        return self._service._entry(self._handle, self._serial)

    def send(self, text):
        """Queues one line (the kit adds CR LF); False when the client is not
        open or the kit did not take the line."""
        return self.is_open and self._service._send(self._handle, text)

    def close(self):
        """Closes the connection now, dropping what is still queued; the gone
        callback (Gone.CLOSED) follows once the current callback returns."""
        if self.is_open:
            self._service._close(self._handle, Gone.CLOSED)

    def close_after_sending(self, last_line, keep_reading=False):
        """Sends `last_line` and closes once everything queued has gone out;
        the gone callback (Gone.CLOSED_AFTER_SENDING) follows. The client
        takes no more sends. Its further lines are not delivered, unless
        `keep_reading`: then every line it sent before the close is still
        given to the line callback (the client is closing or gone by then),
        as a protocol that handles each line of a delivery wants."""
        if self.is_open:
            self._service._close_after_sending(self._handle, last_line, keep_reading)

    @property
    def is_open(self):
        """Connected and neither closing nor gone."""
        entry = self._entry()
        return entry is not None and entry[1] == _OPEN and not self._service._ending

    @property
    def state(self):
        """"open", "closing" (its last line waits to go out), "gone" (its gone
        callback is due or running) or "free" (its gone callback has returned)."""
        entry = self._entry()
        return entry[1] if entry is not None else _FREE

    def __bool__(self):
        return self._entry() is not None

    @property
    def number(self):
        """The kit's handle, 1 and up: small and reused once the client is gone."""
        return self._handle if self else 0

    @property
    def peer(self):
        """"127.0.0.1:40222"; "?" once the socket is closed."""
        return self._service._peer(self._handle) if self else "?"

    def slot(self, i):
        return self._service._kit.MiscData(self._handle, _index(i)) if self else ""

    def set_slot(self, i, text):
        _index(i)
        if self:
            self._service._kit.SetMiscData(self._handle, i, text)

    def flag(self, i):
        return self._service._kit.flags(self._handle, _index(i)) if self else 0

    def set_flag(self, i, value):
        _index(i)
        if self:
            self._service._kit.SetFlag(self._handle, i, value)

    def start_timer(self, i, seconds):
        """Timer i falls due `seconds` from now (whole seconds, at least 0):
        the timer callback runs once, at the first poll after that. Starting
        it again moves it."""
        _index(i)
        if self.is_open:
            self._service._kit.SetTimeout(self._handle, i, min(max(int(seconds), 0), _NEVER))

    def stop_timer(self, i):
        _index(i)
        if self.is_open:
            self._service._kit.SetTimeout(self._handle, i, _NEVER)


class Service:
    """A service: set the callbacks, then run(). Each callback is optional,
    and each on_* method also works as a decorator."""

    def __init__(self, name="SVCKIT32 Service", vendor="SVCKIT32 services", version=1,
                 address=None, port=None, poll=1.0, program="service"):
        """`address` and `port` (0: the system picks) replace those of the
        host configuration's [service NAME]; left None, the configuration
        says (MXHOST_CONF; without it 127.0.0.1 and a port the system picks).
        `poll`: seconds between checks of timers and the idle time-out.
        `program` begins the layer's own lines on standard error."""
        self.name, self.vendor, self.version = name, vendor, version
        self.address, self.port_wanted, self.poll, self.program = address, port, poll, program
        self._callbacks = {}
        self._kit = None
        self._calls = None
        self._window = None
        self._host = host.HostSettings()
        self._port = -1
        self._ending = False
        self._entries = [None]  # by handle: [serial, state, reason, keep_reading]
        self._next_serial = 1
        self._gone = []
        self._depth = 0
        self._stopping_error = False

    # Callbacks.

    def _setter(kind, doc):
        def set_callback(self, callback):
            self._callbacks[kind] = callback
            return callback
        set_callback.__name__ = f"on_{kind}"
        set_callback.__doc__ = doc
        return set_callback

    on_connect = _setter("connect", "callback(client): a client connected.")
    on_line = _setter("line", "callback(client, line): a line arrived, as str without its end.")
    on_gone = _setter("gone", "callback(client, why): the client is gone; why is a Gone.")
    on_timer = _setter("timer", "callback(client, i): the client's timer i fell due.")
    on_idle = _setter("idle", "callback(client): 300 s without traffic either way. Without it "
                      "the layer closes the client (Gone.IDLE); with it the callback decides, "
                      "and is called again at every poll while the client stays silent.")
    on_started = _setter("started", "callback(port): the service listens on `port`.")
    del _setter

    def _call(self, kind, *args):
        callback = self._callbacks.get(kind)
        if callback is None:
            return
        try:
            callback(*args)
        except Exception:
            self._fail("a callback failed; stopping:\n" + traceback.format_exc().rstrip())
            self.stop()

    def _fail(self, what):
        print(f"{self.program}: {what}", file=sys.stderr, flush=True)

    # Starting and running.

    @property
    def port(self):
        """The port the service listens on; -1 before a successful start."""
        return self._port

    def start(self):
        """Creates the kit and starts the service; False, with the reason on
        standard error, when the kit cannot be created or the host refuses."""
        if self._kit is not None:
            return True
        try:
            if self.address is not None or self.port_wanted is not None:
                self._host.apply(self.name, self.address, self.port_wanted)
            self._kit = automation.create(CLSID_CLIENTS, label="SVCKIT32.Clients")
        except (ValueError, OSError, automation.AutomationError) as e:
            self._fail(str(e))
            self._end()
            return False
        # The members every line goes through, looked up once.
        kit = self._kit
        self._calls = (kit.ProcessMessage, kit.DataReady, kit.ReadData, kit.SendData,
                       kit.IterateClients)
        self._window = loop.Window()
        self._window.add_handler(self._on_message)
        port = self._kit.StartupService(self.name, self.vendor, self.version,
                                        self._window.handle)
        if port < 0:
            self._fail("the host did not start the service (its reason is above)")
            self._end()
            return False
        self._port = port
        self._window.set_timer(_POLL_TIMER, max(10, int(self.poll * 1000)))
        self._call("started", port)
        return True

    def run(self):
        """Starts the service (unless started) and runs the message loop until
        SIGINT, SIGTERM or stop() (the signals only when run() is called on the
        main thread); then closes every client and the service.
        0 after such an end, 1 when the service did not start or a call into
        the kit failed outside every callback."""
        # The signals are caught by Python's own handlers, whose wake-up
        # descriptor the loop watches: the handler then runs between events.
        # Only the main thread may set them; elsewhere only stop() ends run().
        read_end, write_end = os.pipe2(os.O_NONBLOCK | os.O_CLOEXEC)
        handlers, previous_fd = {}, None
        if threading.current_thread() is threading.main_thread():
            previous_fd = signal.set_wakeup_fd(write_end, warn_on_full_buffer=False)
            handlers = {s: signal.signal(s, lambda *_: self.stop())
                        for s in (signal.SIGINT, signal.SIGTERM)}
        try:
            if not self.start():
                return 1
            loop.watch_fd(read_end, lambda _events: self._drain(read_end))
            try:
                # 0 after a signal or stop(); 1 when a call into the kit failed
                # outside every callback (loop.on_error said why).
                code = loop.run()
            finally:
                loop.unwatch_fd(read_end)
                self._end()
            return code
        finally:
            for s, h in handlers.items():
                signal.signal(s, h)
            if previous_fd is not None:
                signal.set_wakeup_fd(previous_fd)
            os.close(read_end)
            os.close(write_end)

    @staticmethod
    def _drain(fd):
        try:
            while os.read(fd, 512):
                pass
        except BlockingIOError:
            pass

    def stop(self):
        """Ends run() after the current callback; also callable from a callback."""
        loop.post_quit(0)

    def close(self):
        """Ends the service without run(): every client is told gone
        (Gone.SERVICE_ENDED) and the kit is released."""
        self._end()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self._end()

    # Clients.

    def clients(self):
        """Every open client, in handle order (a list: the caller may close any)."""
        if self._kit is None or self._ending:
            return []
        return [Client(self, h, e[0]) for h, e in enumerate(self._entries)
                if e is not None and e[1] == _OPEN]

    @property
    def client_count(self):
        return len(self.clients())

    def send_to_all(self, text, except_client=None):
        """One line to every open client but `except_client`."""
        for c in self.clients():
            if c != except_client:
                c.send(text)

    # The kit's notifications.

    def _on_message(self, msg, wp, lp):
        if msg == ACCEPT_MESSAGE:
            mask, h = self._kit.ProcessIncoming(wp, lp, 0)
            if mask & _ACCEPTED and h > 0:
                self._scoped(self._connect, h)
        elif msg == CLIENT_MESSAGE:
            self._scoped(self._notification, wp, lp)
        elif msg == loop.WM_TIMER and wp == _POLL_TIMER:
            self._scoped(self._check_timeouts)
        else:
            return False
        return True

    def _scoped(self, fn, *args):
        # The gone queue is delivered when the outermost callback has returned.
        self._depth += 1
        try:
            fn(*args)
        finally:
            self._depth -= 1
            if self._depth == 0:
                self._deliver_gone()

    def _entry(self, handle, serial):
        if 0 < handle < len(self._entries):
            e = self._entries[handle]
            if e is not None and e[0] == serial and e[1] != _FREE:
                return e
        return None

    def _client(self, h):
        return Client(self, h, self._entries[h][0])

    def _connect(self, h):
        # A reused record keeps what its last client left in its slots, flags
        # and timers; the newcomer starts with none of it.
        while len(self._entries) <= h:
            self._entries.append(None)
        self._entries[h] = [self._next_serial, _OPEN, Gone.DISCONNECTED, False]
        self._next_serial += 1
        kit = self._kit
        kit.SetStatus(h, 0)
        for i in range(1, CLIENT_VALUES + 1):
            kit.SetFlag(h, i, 0)
            kit.SetMiscData(h, i, "")
            kit.SetTimeout(h, i, _NEVER)
        if self._ending:
            return self._close(h, Gone.SERVICE_ENDED)
        self._call("connect", self._client(h))

    def _notification(self, wp, lp):
        process_message, data_ready, read_data = self._calls[:3]
        mask, h = process_message(wp, lp, -1)
        if not 0 < h < len(self._entries) or self._entries[h] is None:
            return
        entry = self._entries[h]
        if entry[1] in (_FREE, _GONE):
            return
        if mask & _DATA_ARRIVED:
            client = self._client(h)
            while self._delivers(entry, client) and data_ready(h):
                self._call("line", client, read_data(h))
        if mask & _CLIENT_GONE and entry[1] in (_OPEN, _CLOSING):
            # The kit closed it itself once the last byte of a closing client
            # went out (the record is free already); otherwise the peer went
            # or the kit dropped the connection.
            by_kit = entry[1] == _CLOSING and not self._in_use(h)
            self._close(h, Gone.CLOSED_AFTER_SENDING if by_kit else Gone.DISCONNECTED)

    def _delivers(self, entry, client):
        if entry[3] and entry[1] in (_CLOSING, _GONE) and self._entry(client._handle,
                                                                      client._serial):
            return not self._ending
        return client.is_open

    def _check_timeouts(self):
        kit = self._kit
        h = 0
        while True:
            h, mask = kit.CheckTimeouts(h, 0)
            if h <= 0:
                break
            if h >= len(self._entries) or self._entries[h] is None:
                continue
            entry = self._entries[h]
            if entry[1] == _CLOSING:
                # A closing client whose peer takes nothing for the idle time
                # is closed for good; otherwise it waits for its queue.
                if mask & _DUE_IDLE:
                    self._close(h, Gone.IDLE)
                continue
            if entry[1] != _OPEN:
                continue
            client = self._client(h)
            for i in range(1, CLIENT_VALUES + 1):
                if not client.is_open:
                    break
                if mask & (1 << (i + 1)):
                    kit.SetTimeout(h, i, _NEVER)
                    self._call("timer", client, i)
            if mask & _DUE_IDLE and client.is_open:
                if "idle" in self._callbacks:
                    self._call("idle", client)
                else:
                    self._close(h, Gone.IDLE)

    def _in_use(self, h):
        return self._calls[4](h - 1) == h

    def _send(self, h, text):
        return self._calls[3](h, _wire(text))

    def _close(self, h, reason):
        self._kit.CloseClient(h)  # on a record the kit has freed already this closes nothing
        self._mark_gone(h, reason)

    def _close_after_sending(self, h, last_line, keep_reading):
        self._entries[h][1] = _CLOSING
        self._entries[h][3] = keep_reading
        self._kit.CloseWhenDoneSending(h)
        self._send(h, last_line)
        # With the send path open and the queue empty the kit closes the
        # client inside SendData, and no notification will say so.
        if not self._in_use(h):
            self._mark_gone(h, Gone.CLOSED_AFTER_SENDING)

    def _mark_gone(self, h, reason):
        entry = self._entries[h]
        if entry[1] in (_GONE, _FREE):
            return
        entry[1], entry[2] = _GONE, reason
        self._gone.append(h)
        if self._depth == 0:
            self._deliver_gone()

    def _deliver_gone(self):
        self._depth += 1
        try:
            while self._gone:
                h = self._gone.pop(0)
                self._call("gone", self._client(h), self._entries[h][2])
                self._entries[h][1] = _FREE
        finally:
            self._depth -= 1

    def _peer(self, h):
        return _peer_name(self._kit.SocketHandle(h))

    def _end(self):
        """Every client still there is closed and told gone, then the kit goes;
        its teardown closes the listening socket."""
        if self._kit is not None and not self._ending:
            self._ending = True
            self._depth += 1
            try:
                for h, e in enumerate(self._entries):
                    if e is not None and e[1] in (_OPEN, _CLOSING):
                        self._close(h, Gone.SERVICE_ENDED)
            finally:
                self._depth -= 1
                self._deliver_gone()
            automation.release(self._kit)
            self._kit = None
            self._calls = None
        if self._window is not None:
            self._window.destroy()
            self._window = None
        self._host.restore()
        self._port = -1


_getpeername = None


def _peer_name(sock):
    """The address of a kit socket's peer, "?" when it has none."""
    global _getpeername
    if _getpeername is None:
        lib = _native.load("wsock32")
        lib.WsaGetPeerName.restype = ctypes.c_int
        lib.WsaGetPeerName.argtypes = [ctypes.c_int32, ctypes.c_void_p,
                                       ctypes.POINTER(ctypes.c_int)]
        _getpeername = lib.WsaGetPeerName
    address = ctypes.create_string_buffer(16)
    size = ctypes.c_int(16)
    if _getpeername(sock, address, ctypes.byref(size)) != 0:
        return "?"
    family, = struct.unpack_from("=H", address.raw)
    port, = struct.unpack_from("!H", address.raw, 2)
    if family != socket.AF_INET:
        return "?"
    return f"{socket.inet_ntoa(address.raw[4:8])}:{port}"
