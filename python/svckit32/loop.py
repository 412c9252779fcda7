"""The process's one message loop (libuser32), through its C entry points:
message windows with handlers, timers, posted messages, descriptor watches,
and running the loop. The kit posts its notifications to a window here and
the socket layer watches its sockets in the same loop, so a Python program
that runs this loop runs the kit.

Handlers are Python callables; they run inside run() or pump() on the
thread that called it. An exception from a handler is given to the
on_error callable of the loop (by default printed, and the loop stopped),
since it cannot travel through the loop's C frames.
"""

import ctypes
import sys
import traceback
from ctypes import CFUNCTYPE, c_int, c_int32, c_uint32, c_void_p

from . import _native

WM_TIMER = 0x0113
WM_USER = 0x0400
EPOLLIN = 0x001

_MessageProc = CFUNCTYPE(c_int, c_void_p, c_int32, c_uint32, c_int32, c_int32)
_FdProc = CFUNCTYPE(None, c_void_p, c_uint32)

_lib = None


def _user32():
    global _lib
    if _lib is None:
        lib = _native.load("user32")
        lib.WinCreateMessageWindow.restype = c_int32
        lib.WinCreateMessageWindow.argtypes = []
        lib.WinDestroyWindow.restype = c_int
        lib.WinDestroyWindow.argtypes = [c_int32]
        lib.WinAddMessageHandler.restype = c_int
        lib.WinAddMessageHandler.argtypes = [c_int32, _MessageProc, c_void_p]
        lib.WinRemoveMessageHandler.restype = None
        lib.WinRemoveMessageHandler.argtypes = [c_int32, c_int]
        lib.WinPostMessage.restype = c_int
        lib.WinPostMessage.argtypes = [c_int32, c_uint32, c_int32, c_int32]
        lib.WinSetTimer.restype = c_uint32
        lib.WinSetTimer.argtypes = [c_int32, c_uint32, c_uint32]
        lib.WinKillTimer.restype = c_int
        lib.WinKillTimer.argtypes = [c_int32, c_uint32]
        lib.WinPostQuitMessage.restype = None
        lib.WinPostQuitMessage.argtypes = [c_int]
        lib.WinRunMessageLoop.restype = c_int
        lib.WinRunMessageLoop.argtypes = []
        lib.WinPumpMessages.restype = c_int
        lib.WinPumpMessages.argtypes = [c_int]
        lib.WinWatchFd.restype = c_int
        lib.WinWatchFd.argtypes = [c_int, c_uint32, _FdProc, c_void_p]
        lib.WinUnwatchFd.restype = None
        lib.WinUnwatchFd.argtypes = [c_int]
        lib.WinAdvanceTickCountForTesting.restype = None
        lib.WinAdvanceTickCountForTesting.argtypes = [ctypes.c_uint64]
        _lib = lib
    return _lib


def _report(exc):
    traceback.print_exception(type(exc), exc, exc.__traceback__, file=sys.stderr)
    post_quit(1)


# Called with an exception a handler raised; replace to handle it otherwise.
on_error = _report

# The C callbacks of every live handler and watch: the loop holds only
# their addresses.
_kept = {}


def _guard(fn, default):
    def call(*args):
        try:
            return fn(*args)
        except BaseException as exc:  # KeyboardInterrupt too: it cannot unwind C frames
            on_error(exc)
            return default
    return call


class Window:
    """A message window: its handle goes to whoever posts to it (the kit's
    StartupService); handlers see its messages, the newest first."""

    def __init__(self):
        self.handle = _user32().WinCreateMessageWindow()
        self._handlers = {}

    def add_handler(self, handler):
        """handler(msg, wp, lp) -> True when it consumed the message. Its id."""
        guarded = _guard(handler, False)
        proc = _MessageProc(lambda _ctx, _hwnd, msg, wp, lp: 1 if guarded(msg, wp, lp) else 0)
        hid = _user32().WinAddMessageHandler(self.handle, proc, None)
        if hid == 0:
            raise OSError(f"window {self.handle} does not exist")
        self._handlers[hid] = proc
        return hid

    def remove_handler(self, hid):
        _user32().WinRemoveMessageHandler(self.handle, hid)
        self._handlers.pop(hid, None)

    def post(self, msg, wp=0, lp=0):
        return bool(_user32().WinPostMessage(self.handle, msg, wp, lp))

    def set_timer(self, timer_id, milliseconds):
        """WM_TIMER (wp = timer_id) every `milliseconds` (at least 10)."""
        return _user32().WinSetTimer(self.handle, timer_id, max(10, int(milliseconds)))

    def kill_timer(self, timer_id):
        return bool(_user32().WinKillTimer(self.handle, timer_id))

    def destroy(self):
        if self.handle:
            _user32().WinDestroyWindow(self.handle)
            self.handle = 0
            self._handlers.clear()


def watch_fd(fd, handler, events=EPOLLIN):
    """handler(events) whenever the descriptor is ready; unwatch before closing it."""
    proc = _FdProc(lambda _ctx, ev, guarded=_guard(handler, None): guarded(ev))
    if not _user32().WinWatchFd(fd, events, proc, None):
        raise OSError(f"cannot watch descriptor {fd}")
    _kept[fd] = proc


def unwatch_fd(fd):
    _user32().WinUnwatchFd(fd)
    _kept.pop(fd, None)


def post_quit(code=0):
    """Ends run() (or makes pump() return False) after the current round."""
    _user32().WinPostQuitMessage(code)


def run():
    """Runs the loop until post_quit; its code."""
    return _user32().WinRunMessageLoop()


def advance_clock_for_testing(milliseconds):
    """Test hook: the loop's clock, which the kit's idle deadlines are measured
    on, moves on as if the time had passed."""
    _user32().WinAdvanceTickCountForTesting(int(milliseconds))


def pump(timeout_ms=0):
    """Waits at most timeout_ms for work and dispatches it; False once quit was posted."""
    return bool(_user32().WinPumpMessages(timeout_ms))
