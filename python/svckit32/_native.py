"""Where the kit's runtime libraries are, and loading them once per process.

The libraries are looked for, in order, in the directory SVCKIT32_LIBDIR
names, in the library directory of the install this package belongs to
(written at install, _install.py), and along the system's usual search path.
The kit itself is found through the automation registry, as every client
finds it; only the runtime, the message loop, the socket layer and the host
library are loaded here, and they are the very copies the kit then uses,
since the dynamic loader shares a library already loaded under its name.
"""

import ctypes
import os

LIBDIR_VARIABLE = "SVCKIT32_LIBDIR"

# The file names the build and the install give them.
_FILES = {
    "oleaut32": "liboleaut32.so.1",
    "user32": "libuser32.so.1",
    "wsock32": "libwsock32.so.1",
    "mxdrm32": "libmxdrm32.so",
}

_loaded = {}


class LibraryNotFound(OSError):
    """A runtime library that none of the places held."""


def library_dir():
    """The directory the libraries come from; None: the system's search path."""
    given = os.environ.get(LIBDIR_VARIABLE)
    if given:
        return given
    try:
        from . import _install  # written by the SDK's install
    except ImportError:
        return None
    return os.path.normpath(os.path.join(os.path.dirname(__file__), _install.LIBDIR_FROM_PACKAGE))


def load(name):
    """The library `name` ("oleaut32", "user32", ...), loaded once."""
    if name in _loaded:
        return _loaded[name]
    file = _FILES[name]
    where = library_dir()
    path = os.path.join(where, file) if where else file
    try:
        lib = ctypes.CDLL(path, mode=os.RTLD_NOW | os.RTLD_GLOBAL)
    except OSError as e:
        origin = (
            f"{LIBDIR_VARIABLE}={where}" if os.environ.get(LIBDIR_VARIABLE) else
            f"the install's library directory {where}" if where else
            f"the system's library path (set {LIBDIR_VARIABLE} to the kit's library directory)")
        raise LibraryNotFound(f"svckit32: cannot load {file} from {origin}: {e}") from None
    _loaded[name] = lib
    return lib
