"""The host server as a service sees it beside the kit: the user name of a
host context (GetContextInfo of libmxdrm32, bound by its ordinal as the
host's callers bind it), and a service's address and port given by the
program rather than the host configuration.
"""

import ctypes
import ipaddress
import os
import shutil
import tempfile
from ctypes import POINTER, Structure, c_char, c_char_p, c_int32, c_uint16, c_void_p

from . import _native

CONFIG_VARIABLE = "MXHOST_CONF"
CODE_PAGE = "cp1252"  # the host's 8-bit texts, as the kit's wire
_CONTEXT_INFO_ORDINAL = 3
_CONTEXT_TEXT = 200  # the text of spaces the routine is given, and its argument
_CONTEXT_TEXT_ARGUMENT = 100


class ContextInfo(Structure):
    """The host's record, 896 bytes; UserName is 72 characters at offset 8."""
    _fields_ = [("Context", c_int32), ("Node", c_int32), ("UserName", c_char * 72),
                ("Reserved", c_char * 816)]


class _Ordinal(Structure):
    _fields_ = [("Ordinal", c_uint16), ("Name", c_char_p), ("Proc", c_void_p)]


_get_context_info = None


def _bind():
    global _get_context_info
    if _get_context_info is None:
        lib = _native.load("mxdrm32")
        table = ctypes.cast(lib.MxOrdinals, POINTER(_Ordinal))
        i = 0
        while table[i].Ordinal != 0:
            if table[i].Ordinal == _CONTEXT_INFO_ORDINAL and table[i].Proc:
                _get_context_info = ctypes.CFUNCTYPE(c_int32, c_int32, c_char_p, c_int32,
                                                     POINTER(ContextInfo))(table[i].Proc)
                break
            i += 1
        else:
            raise OSError("libmxdrm32.so has no routine with ordinal 3")
    return _get_context_info


def context_user_name(context):
    """The user name of host context `context` (a 32-bit number); "" when the
    host knows no such context. The record's name field up to its first zero."""
    info = ContextInfo()
    _bind()(context, b" " * _CONTEXT_TEXT, _CONTEXT_TEXT_ARGUMENT, ctypes.byref(info))
    return info.UserName.decode(CODE_PAGE, "replace")  # c_char arrays stop at the first zero


def _section_of(line):
    """The service a section header names; "" for another header; None for no header."""
    t = line.strip(" \t")
    if len(t) < 2 or t[0] != "[" or t[-1] != "]":
        return None
    inner = t[1:-1].strip(" \t")
    if not inner.startswith("service") or len(inner) == 7 or inner[7] not in " \t":
        return ""
    return inner[7:].strip(" \t")


def with_service_settings(config, service, address=None, port=None):
    """`config` (a host configuration's text) with [service NAME]'s address
    and port replaced by those given: that section's lines become comments
    where they stand, and the section is written again at the end with its
    other keys and the given ones (the C++ layer's rule, line for line)."""
    out, kept, inside = [], [], False
    lines = config.split("\n")
    if lines and lines[-1] == "":
        lines.pop()
    for body in lines:
        if body.endswith("\r"):
            body = body[:-1]
        section = _section_of(body)
        if section is not None:
            inside = section == service
        if inside:
            key = body.split("=", 1)[0].strip(" \t") if "=" in body else ""
            replaced = (key == "address" and address is not None) or (key == "port" and
                                                                       port is not None)
            comment = not body.strip(" \t") or body.strip(" \t").startswith("#")
            if section is None and not replaced and not comment:
                kept.append(body)
            body = "# (written again below) " + body
        out.append(body)
    out.append(f"[service {service}]")
    out += kept
    if address is not None:
        out.append(f"address = {address}")
    if port is not None:
        out.append(f"port = {port}")
    return "\n".join(out) + "\n"


class HostSettings:
    """MXHOST_CONF pointed at a file of the program's settings while it is
    applied; the variable is put back and the file removed by restore()."""

    def __init__(self):
        self._dir = None
        self._previous = None

    def apply(self, service, address=None, port=None):
        """Raises ValueError for a bad address or port, OSError when the files fail."""
        if address is not None:
            try:
                ipaddress.IPv4Address(address)
            except ValueError:
                raise ValueError(f'bad address "{address}" (an IPv4 address in dotted form, '
                                 f'as 127.0.0.1)') from None
        if port is not None and not (isinstance(port, int) and 0 <= port <= 65535):
            raise ValueError(f"bad port {port!r} (0 to 65535)")
        self._previous = os.environ.get(CONFIG_VARIABLE) or None
        base = ""
        if self._previous:
            with open(self._previous, encoding=CODE_PAGE, newline="") as f:
                base = f.read()
        self._dir = tempfile.mkdtemp(prefix="svckit32-service-")
        path = os.path.join(self._dir, "host.conf")
        with open(path, "w", encoding=CODE_PAGE, newline="") as f:
            f.write(with_service_settings(base, service, address, port))
        os.environ[CONFIG_VARIABLE] = path

    def restore(self):
        if self._dir is None:
            return
        if self._previous:
            os.environ[CONFIG_VARIABLE] = self._previous
        else:
            os.environ.pop(CONFIG_VARIABLE, None)
        shutil.rmtree(self._dir, ignore_errors=True)
        self._dir = None
