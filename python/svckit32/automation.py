"""Late-bound automation from Python: any class the automation runtime can
create, called by member name through IDispatch.

    kit = svckit32.automation.create("SVCKIT32.Clients")
    port = kit.StartupService("My service", "Me", 1, window)
    mask, handle = kit.ProcessIncoming(wp, lp, 0)   # by-reference arguments come back
    if kit.DataReady(handle): line = kit.ReadData(handle)
    print(kit.ClientCount)                          # a property without arguments

A member name is turned into its member id by GetIDsOfNames and called by
Invoke, as a dynamic language's automation bridge does; the object's type
information (IDispatch::GetTypeInfo) says which members are properties,
which arguments are passed by reference and what each one's type is. An
object without type information is still callable: every name is then tried
as a property get without arguments first and as a method otherwise.

Conversions, both ways: int (VT_I4, VT_I8 beyond 32 bits; every integer
type comes back as int), bool (VARIANT_BOOL, True = -1), str (BSTR),
float (VT_R8; VT_R4 comes back as float), datetime.datetime and
datetime.date (DATE, local time, kept to the millisecond), decimal.Decimal
(VT_CY), None (VT_EMPTY; VT_NULL comes back as None too), and objects
(VT_DISPATCH, as another Dispatch). An argument of any other type raises
ArgumentTypeError before the call.

The runtime's failures become exceptions that name the member and, for an
argument, its position and name: ArgumentCountError (DISP_E_BADPARAMCOUNT),
ArgumentTypeError (DISP_E_TYPEMISMATCH), ArgumentOverflowError
(DISP_E_OVERFLOW), UnknownNameError (DISP_E_UNKNOWNNAME,
DISP_E_MEMBERNOTFOUND; also an AttributeError), MemberError (the member
failed: DISP_E_EXCEPTION and its scode) and AutomationError for the rest,
each with the HRESULT as .hresult. CreateError says why an object could not
be created, in the runtime's words (registry, server library, loader).

A Dispatch holds one reference to its object and gives it back when it is
released: release(obj), the end of a `with` block, or when Python collects
it. Everything here runs on the thread that called CoInitialize, as the
runtime's objects expect; create() calls it the first time.
"""

import ctypes
import datetime
import decimal
import threading
from ctypes import (POINTER, Structure, Union, byref, c_double, c_float, c_int8, c_int16,
                    c_int32, c_int64, c_uint8, c_uint16, c_uint32, c_uint64, c_void_p, cast)

from . import _native

HRESULT = c_int32
LOCALE_USER_DEFAULT = 0x0409

S_OK = 0
E_NOINTERFACE = -2147467262  # 0x80004002
DISP_E_MEMBERNOTFOUND = -2147352573
DISP_E_PARAMNOTFOUND = -2147352572
DISP_E_TYPEMISMATCH = -2147352571
DISP_E_UNKNOWNNAME = -2147352570
DISP_E_NONAMEDARGS = -2147352569
DISP_E_BADVARTYPE = -2147352568
DISP_E_EXCEPTION = -2147352567
DISP_E_OVERFLOW = -2147352566
DISP_E_BADPARAMCOUNT = -2147352562
DISP_E_PARAMNOTOPTIONAL = -2147352561

_HRESULT_NAMES = {
    DISP_E_MEMBERNOTFOUND: "DISP_E_MEMBERNOTFOUND",
    DISP_E_PARAMNOTFOUND: "DISP_E_PARAMNOTFOUND",
    DISP_E_TYPEMISMATCH: "DISP_E_TYPEMISMATCH",
    DISP_E_UNKNOWNNAME: "DISP_E_UNKNOWNNAME",
    DISP_E_NONAMEDARGS: "DISP_E_NONAMEDARGS",
    DISP_E_BADVARTYPE: "DISP_E_BADVARTYPE",
    DISP_E_EXCEPTION: "DISP_E_EXCEPTION",
    DISP_E_OVERFLOW: "DISP_E_OVERFLOW",
    DISP_E_BADPARAMCOUNT: "DISP_E_BADPARAMCOUNT",
    DISP_E_PARAMNOTOPTIONAL: "DISP_E_PARAMNOTOPTIONAL",
    -2147467263: "E_NOTIMPL",
    E_NOINTERFACE: "E_NOINTERFACE",
    -2147467261: "E_POINTER",
    -2147467259: "E_FAIL",
    -2147024809: "E_INVALIDARG",
    -2147024882: "E_OUTOFMEMORY",
    -2147221164: "REGDB_E_CLASSNOTREG",
    -2147221005: "CO_E_CLASSSTRING",
    -2147221000: "CO_E_DLLNOTFOUND",
    -2147220999: "CO_E_ERRORINDLL",
}

VT_EMPTY, VT_NULL, VT_I2, VT_I4, VT_R4, VT_R8, VT_CY, VT_DATE, VT_BSTR = range(9)
VT_DISPATCH, VT_ERROR, VT_BOOL, VT_VARIANT, VT_UNKNOWN = 9, 10, 11, 12, 13
VT_I1, VT_UI1, VT_UI2, VT_UI4, VT_I8, VT_UI8, VT_INT, VT_UINT = 16, 17, 18, 19, 20, 21, 22, 23
VT_VOID, VT_HRESULT, VT_PTR = 24, 25, 26
VT_BYREF = 0x4000

DISPATCH_METHOD, DISPATCH_PROPERTYGET, DISPATCH_PROPERTYPUT = 1, 2, 4
DISPID_PROPERTYPUT = -3
INVOKE_FUNC, INVOKE_PROPERTYGET, INVOKE_PROPERTYPUT, INVOKE_PROPERTYPUTREF = 1, 2, 4, 8
PARAMFLAG_FOUT, PARAMFLAG_FRETVAL, PARAMFLAG_FOPT = 0x2, 0x8, 0x10
CLSCTX_INPROC_SERVER = 0x1

_INT_TYPES = {VT_I1: c_int8, VT_UI1: c_uint8, VT_I2: c_int16, VT_UI2: c_uint16, VT_I4: c_int32,
              VT_UI4: c_uint32, VT_I8: c_int64, VT_UI8: c_uint64, VT_INT: c_int32,
              VT_UINT: c_uint32, VT_ERROR: c_int32}


# The platform's structures, in their documented layouts.

class GUID(Structure):
    _fields_ = [("Data1", c_uint32), ("Data2", c_uint16), ("Data3", c_uint16),
                ("Data4", c_uint8 * 8)]

    def __str__(self):
        d4 = bytes(self.Data4).hex().upper()
        return f"{{{self.Data1:08X}-{self.Data2:04X}-{self.Data3:04X}-{d4[:4]}-{d4[4:]}}}"


class _VariantValue(Union):
    _fields_ = [("llVal", c_int64), ("lVal", c_int32), ("iVal", c_int16), ("bVal", c_uint8),
                ("fltVal", c_float), ("dblVal", c_double), ("boolVal", c_int16),
                ("byref", c_void_p), ("pvarVal", c_void_p), ("record", c_void_p * 2)]


class VARIANT(Structure):
    _anonymous_ = ("v",)
    _fields_ = [("vt", c_uint16), ("wReserved1", c_uint16), ("wReserved2", c_uint16),
                ("wReserved3", c_uint16), ("v", _VariantValue)]


assert ctypes.sizeof(VARIANT) == 24


class DISPPARAMS(Structure):
    _fields_ = [("rgvarg", POINTER(VARIANT)), ("rgdispidNamedArgs", POINTER(c_int32)),
                ("cArgs", c_uint32), ("cNamedArgs", c_uint32)]


class EXCEPINFO(Structure):
    pass


EXCEPINFO._fields_ = [("wCode", c_uint16), ("wReserved", c_uint16), ("bstrSource", c_void_p),
                      ("bstrDescription", c_void_p), ("bstrHelpFile", c_void_p),
                      ("dwHelpContext", c_uint32), ("pvReserved", c_void_p),
                      ("pfnDeferredFillIn", ctypes.CFUNCTYPE(HRESULT, POINTER(EXCEPINFO))),
                      ("scode", c_int32)]


class TYPEDESC(Structure):
    _fields_ = [("lptdesc", c_void_p), ("vt", c_uint16)]


class PARAMDESC(Structure):
    _fields_ = [("pparamdescex", c_void_p), ("wParamFlags", c_uint16)]


class ELEMDESC(Structure):
    _fields_ = [("tdesc", TYPEDESC), ("paramdesc", PARAMDESC)]


class FUNCDESC(Structure):
    _fields_ = [("memid", c_int32), ("lprgscode", c_void_p),
                ("lprgelemdescParam", POINTER(ELEMDESC)), ("funckind", c_int32),
                ("invkind", c_int32), ("callconv", c_int32), ("cParams", c_int16),
                ("cParamsOpt", c_int16), ("oVft", c_int16), ("cScodes", c_int16),
                ("elemdescFunc", ELEMDESC), ("wFuncFlags", c_uint16)]


class TYPEATTR(Structure):
    _fields_ = [("guid", GUID), ("lcid", c_uint32), ("dwReserved", c_uint32),
                ("memidConstructor", c_int32), ("memidDestructor", c_int32),
                ("lpstrSchema", c_void_p), ("cbSizeInstance", c_uint32), ("typekind", c_int32),
                ("cFuncs", c_uint16), ("cVars", c_uint16), ("cImplTypes", c_uint16),
                ("cbSizeVft", c_uint16), ("cbAlignment", c_uint16), ("wTypeFlags", c_uint16),
                ("wMajorVerNum", c_uint16), ("wMinorVerNum", c_uint16),
                ("tdescAlias", TYPEDESC), ("idldescType", c_void_p * 2)]


IID_NULL = GUID()
IID_IDispatch = GUID(0x00020400, 0, 0, (c_uint8 * 8)(0xC0, 0, 0, 0, 0, 0, 0, 0x46))


# Exceptions.

class AutomationError(Exception):
    """A failed automation call; .hresult is the platform's code."""

    def __init__(self, message, hresult=None, member=None):
        super().__init__(message)
        self.hresult = hresult
        self.member = member


class CreateError(AutomationError):
    """An object that could not be created (not registered, a library that did not load)."""


class UnknownNameError(AutomationError, AttributeError):
    """The object has no member of that name (or none of that kind)."""


class ArgumentCountError(AutomationError, TypeError):
    """Too many or too few arguments for the member."""


class ArgumentTypeError(AutomationError, TypeError):
    """An argument the member's parameter cannot take."""

    def __init__(self, message, hresult=None, member=None, position=None):
        super().__init__(message, hresult, member)
        self.position = position


class ArgumentOverflowError(AutomationError, OverflowError):
    """An argument outside the range of the member's parameter."""

    def __init__(self, message, hresult=None, member=None, position=None):
        super().__init__(message, hresult, member)
        self.position = position


class MemberError(AutomationError):
    """The member itself failed; .scode is its code, .description its words."""

    def __init__(self, message, hresult=None, member=None, scode=None, description=""):
        super().__init__(message, hresult, member)
        self.scode = scode
        self.description = description


def hresult_text(hr):
    """ "DISP_E_TYPEMISMATCH (0x80020005)", or the number alone for an unknown code."""
    code = f"0x{hr & 0xFFFFFFFF:08X}"
    name = _HRESULT_NAMES.get(hr)
    return f"{name} ({code})" if name else code


# The runtime's C functions.

_ole_lib = None
_initialized = set()  # the threads that have called CoInitialize


def _ole():
    global _ole_lib
    if _ole_lib is None:
        lib = _native.load("oleaut32")
        lib.SysAllocStringLen.restype = c_void_p
        lib.SysAllocStringLen.argtypes = [c_void_p, c_uint32]
        lib.SysStringLen.restype = c_uint32
        lib.SysStringLen.argtypes = [c_void_p]
        lib.SysFreeString.restype = None
        lib.SysFreeString.argtypes = [c_void_p]
        lib.VariantInit.restype = None
        lib.VariantInit.argtypes = [POINTER(VARIANT)]
        lib.VariantClear.restype = HRESULT
        lib.VariantClear.argtypes = [POINTER(VARIANT)]
        lib.CoInitialize.restype = HRESULT
        lib.CoInitialize.argtypes = [c_void_p]
        lib.CoUninitialize.restype = None
        lib.CoUninitialize.argtypes = []
        lib.CoCreateInstance.restype = HRESULT
        lib.CoCreateInstance.argtypes = [POINTER(GUID), c_void_p, c_uint32, POINTER(GUID),
                                         POINTER(c_void_p)]
        lib.CoFreeUnusedLibraries.restype = None
        lib.CoFreeUnusedLibraries.argtypes = []
        lib.CLSIDFromProgID.restype = HRESULT
        lib.CLSIDFromProgID.argtypes = [c_void_p, POINTER(GUID)]
        lib.CLSIDFromString.restype = HRESULT
        lib.CLSIDFromString.argtypes = [c_void_p, POINTER(GUID)]
        lib.AutomationCreateError.restype = ctypes.c_char_p
        lib.AutomationCreateError.argtypes = []
        _ole_lib = lib
    return _ole_lib


def initialize():
    """CoInitialize for this thread, once; create() calls it."""
    me = threading.get_ident()
    if me in _initialized:
        return
    hr = _ole().CoInitialize(None)
    if hr < 0:
        raise AutomationError(f"CoInitialize failed: {hresult_text(hr)}", hr)
    _initialized.add(me)


def free_unused_libraries():
    """CoFreeUnusedLibraries: unloads the server libraries no object or lock holds."""
    _ole().CoFreeUnusedLibraries()


def _bstr(text):
    data = text.encode("utf-16-le", "surrogatepass")
    b = _ole().SysAllocStringLen(data, len(data) // 2)
    if not b:
        raise MemoryError("SysAllocStringLen")
    return b


def _olestr(text):
    """A NUL-terminated UTF-16 text (OLECHAR is 16 bits; wchar_t here is 32)."""
    data = text.encode("utf-16-le", "surrogatepass") + b"\0\0"
    return ctypes.create_string_buffer(data, len(data))


def _from_bstr(b):
    if not b:
        return ""
    n = _ole().SysStringLen(b)
    return ctypes.string_at(b, 2 * n).decode("utf-16-le", "replace")


# Vtable calls: slot n of an interface is the n-th pointer of its table.

_prototypes = {}


def _vcall(obj, slot, restype, *argtypes):
    vtable = cast(obj, POINTER(POINTER(c_void_p)))[0]
    key = (restype, argtypes)
    proto = _prototypes.get(key)
    if proto is None:
        proto = _prototypes[key] = ctypes.CFUNCTYPE(restype, c_void_p, *argtypes)
    return proto(vtable[slot])


def _addref(obj):
    return _vcall(obj, 1, c_uint32)(obj)


def _release(obj):
    return _vcall(obj, 2, c_uint32)(obj)


# Dates: days since 1899-12-30 00:00, the time of day as the fraction, which
# stays positive before that day (-1.25 is 1899-12-29 06:00).

_DATE_ZERO = datetime.datetime(1899, 12, 30)
_DAY = datetime.timedelta(days=1)


def date_to_datetime(value):
    whole = int(value)
    fraction = abs(value - whole)
    ms = round(fraction * 86_400_000)
    return _DATE_ZERO + whole * _DAY + datetime.timedelta(milliseconds=ms)


def datetime_to_date(value):
    if isinstance(value, datetime.datetime):
        if value.tzinfo is not None:
            value = value.astimezone().replace(tzinfo=None)
    else:
        value = datetime.datetime(value.year, value.month, value.day)
    days = (value.date() - _DATE_ZERO.date()).days
    midnight = datetime.datetime(value.year, value.month, value.day)
    fraction = (value - midnight) / _DAY
    return days - fraction if days < 0 else days + fraction


# Python values into VARIANTs and back.

def _to_variant(value, var):
    """Fills `var` (cleared) from a Python value; False when its type has no VARIANT."""
    if value is None:
        var.vt = VT_EMPTY
    elif isinstance(value, bool):
        var.vt, var.boolVal = VT_BOOL, -1 if value else 0
    elif isinstance(value, int):
        if -2**31 <= value < 2**31:
            var.vt, var.lVal = VT_I4, value
        elif -2**63 <= value < 2**63:
            var.vt, var.llVal = VT_I8, value
        else:
            raise OverflowError("beyond 64 bits")
    elif isinstance(value, float):
        var.vt, var.dblVal = VT_R8, value
    elif isinstance(value, str):
        var.vt, var.byref = VT_BSTR, _bstr(value)
    elif isinstance(value, (datetime.datetime, datetime.date)):
        var.vt, var.dblVal = VT_DATE, datetime_to_date(value)
    elif isinstance(value, decimal.Decimal):
        units = int((value * 10000).to_integral_value(decimal.ROUND_HALF_EVEN))
        if not -2**63 <= units < 2**63:
            raise OverflowError("beyond the range of a currency value")
        var.vt, var.llVal = VT_CY, units
    elif isinstance(value, Dispatch):
        _addref(value._ptr)
        var.vt, var.byref = VT_DISPATCH, value._ptr
    else:
        return False
    return True


def _from_variant(var):
    vt = var.vt
    if vt & VT_BYREF:
        return _from_pointer(vt & ~VT_BYREF, var.byref)
    if vt in (VT_EMPTY, VT_NULL):
        return None
    if vt == VT_BOOL:
        return var.boolVal != 0
    if vt in _INT_TYPES:
        return _INT_TYPES[vt].from_buffer(var, 8).value
    if vt == VT_R8:
        return var.dblVal
    if vt == VT_R4:
        return float(var.fltVal)
    if vt == VT_DATE:
        return date_to_datetime(var.dblVal)
    if vt == VT_BSTR:
        return _from_bstr(var.byref)
    if vt == VT_CY:
        return decimal.Decimal(var.llVal).scaleb(-4)
    if vt in (VT_DISPATCH, VT_UNKNOWN):
        return _wrap_interface(var.byref, vt)
    raise TypeError(f"a VARIANT of type {vt} has no Python value")


_POINTEE = {**_INT_TYPES, VT_BOOL: c_int16, VT_R4: c_float, VT_R8: c_double, VT_DATE: c_double,
            VT_CY: c_int64, VT_BSTR: c_void_p, VT_DISPATCH: c_void_p, VT_UNKNOWN: c_void_p}


def _from_pointer(vt, pointer):
    """The value behind a by-reference VARIANT; the storage stays the owner's."""
    if vt == VT_VARIANT:
        return _from_variant(VARIANT.from_address(pointer))
    ctype = _POINTEE.get(vt)
    if ctype is None or not pointer:
        raise TypeError(f"a reference to type {vt} has no Python value")
    tmp = VARIANT()
    tmp.vt = vt
    ctypes.memmove(ctypes.addressof(tmp) + 8, pointer, ctypes.sizeof(ctype))
    if vt == VT_BSTR:
        return _from_bstr(tmp.byref)
    return _from_variant(tmp)  # an interface is wrapped with a reference of its own


def _wrap_interface(ptr, vt):
    """A Dispatch over an interface a VARIANT holds; takes a reference of its own."""
    if not ptr:
        return None
    out = c_void_p()
    hr = _vcall(ptr, 0, HRESULT, POINTER(GUID), POINTER(c_void_p))(ptr, byref(IID_IDispatch),
                                                                    byref(out))
    if hr < 0:
        raise TypeError(f"an object without IDispatch ({hresult_text(hr)})")
    return Dispatch(out.value)


# Members as the type information describes them.

class _Member:
    __slots__ = ("name", "dispid", "kinds", "params", "has_result", "gets_without_args")

    def __init__(self, name, dispid):
        self.name = name
        self.dispid = dispid
        self.kinds = 0          # INVOKE_* bits seen for the member id
        self.params = None      # [(name, vt, by_reference, optional)] of the call form, or None
        self.has_result = True  # unknown without type information: assume one
        self.gets_without_args = None  # a property read with no arguments

    def describe(self, names, desc):
        self.kinds |= desc.invkind
        if desc.invkind in (INVOKE_PROPERTYPUT, INVOKE_PROPERTYPUTREF):
            return
        params = []
        for i in range(desc.cParams):
            elem = desc.lprgelemdescParam[i]
            flags = elem.paramdesc.wParamFlags
            if flags & PARAMFLAG_FRETVAL:
                continue
            vt = elem.tdesc.vt
            by_reference = False
            if vt == VT_PTR:
                vt = TYPEDESC.from_address(elem.tdesc.lptdesc).vt
                by_reference = True
            name = names[i + 1] if i + 1 < len(names) else f"argument {i + 1}"
            params.append((name, vt, by_reference, bool(flags & PARAMFLAG_FOPT)))
        self.params = params
        self.has_result = desc.elemdescFunc.tdesc.vt not in (VT_EMPTY, VT_VOID, VT_HRESULT)
        if desc.invkind == INVOKE_PROPERTYGET:
            self.gets_without_args = not any(not p[3] for p in params)
        elif self.gets_without_args is None:
            self.gets_without_args = False


class _TypeInfo:
    """The members of an object's type information, read once per type."""

    def __init__(self, ptr):
        self.members = {}  # member id -> list of FUNCDESC summaries
        self.name = None
        attr = POINTER(TYPEATTR)()
        if _vcall(ptr, 3, HRESULT, POINTER(POINTER(TYPEATTR)))(ptr, byref(attr)) < 0:
            return
        self.guid = str(attr.contents.guid)
        count = attr.contents.cFuncs
        _vcall(ptr, 19, None, POINTER(TYPEATTR))(ptr, attr)
        name = c_void_p()
        if _vcall(ptr, 12, HRESULT, c_int32, POINTER(c_void_p), c_void_p, c_void_p, c_void_p)(
                ptr, -1, byref(name), None, None, None) >= 0:
            self.name = _from_bstr(name.value)
            _ole().SysFreeString(name.value)
        self.funcs = []
        for index in range(count):
            desc = POINTER(FUNCDESC)()
            if _vcall(ptr, 5, HRESULT, c_uint32, POINTER(POINTER(FUNCDESC)))(
                    ptr, index, byref(desc)) < 0:
                continue
            names = (c_void_p * (desc.contents.cParams + 1))()
            got = c_uint32()
            _vcall(ptr, 7, HRESULT, c_int32, c_void_p, c_uint32, POINTER(c_uint32))(
                ptr, desc.contents.memid, names, len(names), byref(got))
            texts = []
            for i in range(got.value):
                texts.append(_from_bstr(names[i]))
                _ole().SysFreeString(names[i])
            self.members.setdefault(desc.contents.memid, []).append((texts, desc))
            self.funcs.append(desc)
        self._ptr = ptr

    def describe(self, member):
        for names, desc in self.members.get(member.dispid, []):
            member.describe(names, desc.contents)
        return member

    def __del__(self):
        ptr = getattr(self, "_ptr", None)
        if ptr:
            for desc in self.funcs:
                _vcall(ptr, 20, None, POINTER(FUNCDESC))(ptr, desc)
            _release(ptr)


# By interface GUID: one description per type, read once and kept for the
# life of the process (the runtime's own copy, which no server library pins).
_type_infos = {}


def _type_info_of(ptr):
    count = c_uint32()
    if _vcall(ptr, 3, HRESULT, POINTER(c_uint32))(ptr, byref(count)) < 0 or count.value == 0:
        return None
    info = c_void_p()
    if _vcall(ptr, 4, HRESULT, c_uint32, c_uint32, POINTER(c_void_p))(
            ptr, 0, LOCALE_USER_DEFAULT, byref(info)) < 0 or not info.value:
        return None
    attr = POINTER(TYPEATTR)()
    if _vcall(info.value, 3, HRESULT, POINTER(POINTER(TYPEATTR)))(info.value, byref(attr)) < 0:
        _release(info.value)
        return None
    guid = str(attr.contents.guid)
    _vcall(info.value, 19, None, POINTER(TYPEATTR))(info.value, attr)
    known = _type_infos.get(guid)
    if known is not None:
        _release(info.value)
        return known
    described = _TypeInfo(info.value)
    if not hasattr(described, "_ptr"):
        _release(info.value)
        return None
    _type_infos[guid] = described
    return described


# VARIANTs that hold nothing to free, and arrays of them by length.
_PLAIN = frozenset((VT_EMPTY, VT_NULL, VT_BOOL, VT_R4, VT_R8, VT_CY, VT_DATE, VT_ERROR,
                    *_INT_TYPES))
_arrays = {}


def _variants(n):
    kind = _arrays.get(n)
    if kind is None:
        kind = _arrays[n] = VARIANT * max(n, 1)
    return kind()


_IID_NULL_REF = byref(IID_NULL)
_METHOD_OR_GET = DISPATCH_METHOD | DISPATCH_PROPERTYGET


class Dispatch:
    """An automation object, its members called by name.

    obj.Name reads a property without arguments; obj.Name(args) calls a
    method or reads a property with arguments; obj.Name = value sets a
    property. Attributes of this wrapper itself all begin with an underscore.
    """

    __slots__ = ("_ptr", "_members", "_type", "_label", "_call", "__weakref__")

    def __init__(self, ptr, label=None):
        object.__setattr__(self, "_ptr", ptr)
        object.__setattr__(self, "_call", _vcall(ptr, 6, HRESULT, c_int32, POINTER(GUID),
                                                 c_uint32, c_uint16, POINTER(DISPPARAMS),
                                                 POINTER(VARIANT), POINTER(EXCEPINFO),
                                                 POINTER(c_uint32)))
        object.__setattr__(self, "_members", {})
        object.__setattr__(self, "_type", _type_info_of(ptr))
        name = label or (self._type.name if self._type and self._type.name else "object")
        object.__setattr__(self, "_label", name)

    # Lifetime.

    def _release(self):
        ptr = self._ptr
        if ptr:
            object.__setattr__(self, "_ptr", None)
            _release(ptr)

    def __del__(self):
        try:
            self._release()
        except Exception:  # the runtime may be gone at interpreter exit
            pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self._release()

    def __repr__(self):
        state = "released" if not self._ptr else f"at 0x{self._ptr:x}"
        return f"<svckit32.automation.Dispatch {self._label} {state}>"

    def __eq__(self, other):
        return isinstance(other, Dispatch) and self._ptr == other._ptr and self._ptr is not None

    def __hash__(self):
        return hash(self._ptr)

    # Members.

    def _member(self, name):
        member = self._members.get(name)
        if member is not None:
            return member
        if not self._ptr:
            raise AutomationError(f"{self._label}.{name}: the object has been released",
                                  member=name)
        text = _olestr(name)
        names = (c_void_p * 1)(ctypes.addressof(text))
        dispid = c_int32()
        hr = _vcall(self._ptr, 5, HRESULT, POINTER(GUID), c_void_p, c_uint32, c_uint32,
                    POINTER(c_int32))(self._ptr, byref(IID_NULL), names, 1, LOCALE_USER_DEFAULT,
                                      byref(dispid))
        if hr < 0:
            raise UnknownNameError(f"{self._label} has no member {name!r} ({hresult_text(hr)})",
                                   hr, name)
        member = _Member(name, dispid.value)
        if self._type is not None and dispid.value in self._type.members:
            self._type.describe(member)
            member.name = self._type.members[dispid.value][0][0][0] or name  # its own spelling
            if member.gets_without_args is None:  # write-only
                member.gets_without_args = False
        self._members[name] = member
        return member

    def __getattr__(self, name):
        if name.startswith("_"):
            raise AttributeError(name)
        member = self._member(name)
        if member.gets_without_args:
            return self._invoke(member, DISPATCH_PROPERTYGET, ())
        if member.gets_without_args is None:
            # No type information: a get without arguments that the object
            # takes is a property; one it refuses is a method.
            try:
                return self._invoke(member, DISPATCH_PROPERTYGET, ())
            except (ArgumentCountError, UnknownNameError, ArgumentTypeError):
                member.gets_without_args = False
        return _BoundMember(self, member)

    def __dir__(self):
        names = set()
        if self._type is not None:
            for entries in self._type.members.values():
                names.update(texts[0] for texts, _ in entries if texts)
        return sorted(names)

    def __setattr__(self, name, value):
        if name.startswith("_"):
            raise AttributeError(f"{name}: not an attribute of the wrapper")
        self._invoke(self._member(name), DISPATCH_PROPERTYPUT, (value,))

    def _invoke(self, member, flags, args):
        """Invoke with `args` (in order); the results as described in the module."""
        if not self._ptr:
            raise AutomationError(f"{self._label}.{member.name}: the object has been released",
                                  member=member.name)
        params = member.params if flags != DISPATCH_PROPERTYPUT else None
        count = len(args)
        if params is not None and count > len(params):
            raise ArgumentCountError(
                f"{self._label}.{member.name} takes {len(params)} argument"
                f"{'s' if len(params) != 1 else ''}, {count} given", DISP_E_BADPARAMCOUNT,
                member.name)
        rgvarg = _variants(count)
        inner = None  # the values behind by-reference arguments
        outs = []
        owned = []  # the VARIANTs that hold a text or an object to free
        clear = _ole().VariantClear
        try:
            for i, value in enumerate(args):
                slot = count - 1 - i  # arguments go in reverse order
                target = rgvarg[slot]
                if params is not None and params[i][2]:
                    if inner is None:
                        inner = _variants(count)
                    target = inner[i]
                    rgvarg[slot].vt = VT_BYREF | VT_VARIANT
                    rgvarg[slot].pvarVal = ctypes.addressof(target)
                    outs.append(target)
                try:
                    known = _to_variant(value, target)
                except OverflowError as e:
                    raise ArgumentOverflowError(
                        f"{self._label}.{member.name}: argument {i + 1}"
                        f"{self._param_name(member, i)}: {value!r} is {e}", DISP_E_OVERFLOW,
                        member.name, i + 1) from None
                if not known:
                    raise ArgumentTypeError(
                        f"{self._label}.{member.name}: argument {i + 1}"
                        f"{self._param_name(member, i)}: a {type(value).__name__} has no "
                        f"automation type", DISP_E_TYPEMISMATCH, member.name, i + 1)
                owned.append(target)
            params_struct = DISPPARAMS(rgvarg, None, count, 0)
            if flags == DISPATCH_PROPERTYPUT:
                named = c_int32(DISPID_PROPERTYPUT)
                params_struct.rgdispidNamedArgs = ctypes.pointer(named)
                params_struct.cNamedArgs = 1
            result = VARIANT()
            excep = EXCEPINFO()
            arg_error = c_uint32(0xFFFFFFFF)
            hr = self._call(self._ptr, member.dispid, _IID_NULL_REF, LOCALE_USER_DEFAULT,
                            flags if flags != DISPATCH_METHOD else _METHOD_OR_GET,
                            byref(params_struct), byref(result), byref(excep), byref(arg_error))
            if hr < 0:
                self._raise(member, flags, hr, excep, arg_error.value, count)
            try:
                value = _from_variant(result)
            finally:
                if result.vt not in _PLAIN:
                    clear(byref(result))
            if outs:
                results = [value] if member.has_result and flags != DISPATCH_PROPERTYPUT else []
                results += [_from_variant(v) for v in outs]
                return results[0] if len(results) == 1 else tuple(results)
            return value if member.has_result and flags != DISPATCH_PROPERTYPUT else None
        finally:
            for v in owned:
                if v.vt not in _PLAIN:
                    clear(byref(v))


    @staticmethod
    def _param_name(member, i):
        if member.params is not None and i < len(member.params):
            return f" ({member.params[i][0]})"
        return ""

    def _raise(self, member, flags, hr, excep, arg_error, count):
        where = f"{self._label}.{member.name}"
        text = hresult_text(hr)
        position = count - arg_error if arg_error < count else None
        about = (f": argument {position}{self._param_name(member, position - 1)}"
                 if position else "")
        if hr == DISP_E_EXCEPTION:
            if excep.pfnDeferredFillIn:
                excep.pfnDeferredFillIn(byref(excep))
            description = _from_bstr(excep.bstrDescription)
            for b in (excep.bstrSource, excep.bstrDescription, excep.bstrHelpFile):
                if b:
                    _ole().SysFreeString(b)
            scode = excep.scode or excep.wCode
            words = f": {description}" if description else ""
            raise MemberError(f"{where} failed with {hresult_text(scode)}{words}", hr,
                              member.name, scode, description)
        if hr == DISP_E_BADPARAMCOUNT or hr == DISP_E_PARAMNOTOPTIONAL:
            expected = (f"takes {len(member.params)} argument"
                        f"{'s' if len(member.params) != 1 else ''}, "
                        if member.params is not None else "")
            raise ArgumentCountError(f"{where} {expected}{count} given: {text}", hr, member.name)
        if hr == DISP_E_TYPEMISMATCH:
            raise ArgumentTypeError(f"{where}{about}: wrong type: {text}", hr, member.name,
                                    position)
        if hr == DISP_E_OVERFLOW:
            raise ArgumentOverflowError(f"{where}{about}: out of range: {text}", hr, member.name,
                                        position)
        if hr in (DISP_E_MEMBERNOTFOUND, DISP_E_UNKNOWNNAME):
            kind = {DISPATCH_PROPERTYPUT: "a property to set",
                    DISPATCH_PROPERTYGET: "a property to read"}.get(flags, "callable this way")
            raise UnknownNameError(f"{where} is not {kind}: {text}", hr, member.name)
        raise AutomationError(f"{where}{about}: {text}", hr, member.name)


class _BoundMember:
    """obj.Name, ready to be called."""

    __slots__ = ("_obj", "_member")

    def __init__(self, obj, member):
        self._obj = obj
        self._member = member

    def __call__(self, *args):
        member = self._member
        flags = DISPATCH_PROPERTYGET if member.kinds == INVOKE_PROPERTYGET else DISPATCH_METHOD
        return self._obj._invoke(member, flags, args)

    def __repr__(self):
        return f"<member {self._obj._label}.{self._member.name}>"


def _create_error(name, hr):
    # The runtime's own words: the registry it read, the library it names,
    # the loader's reason and the command that registers the class.
    why = (_ole().AutomationCreateError() or b"").decode("utf-8", "replace")
    return CreateError(f"cannot create {name} (0x{hr & 0xFFFFFFFF:08X}){': ' + why if why else ''}",
                       hr)


def create(name, label=None):
    """A new object of the class a ProgID ("SVCKIT32.Clients") or a CLSID
    ("{6C0616F1-...}") names, through its IDispatch. `label` names it in
    messages (by default the ProgID, or the type's name for a CLSID)."""
    initialize()
    clsid = GUID()
    ole = _ole()
    if name.startswith("{"):
        hr = ole.CLSIDFromString(_olestr(name), byref(clsid))
        if hr < 0:
            raise CreateError(f"cannot create {label or name} (0x{hr & 0xFFFFFFFF:08X}): "
                              f"{name!r} is not a class identifier", hr)
    else:
        hr = ole.CLSIDFromProgID(_olestr(name), byref(clsid))
        if hr < 0:
            raise _create_error(label or name, hr)
    ptr = c_void_p()
    hr = ole.CoCreateInstance(byref(clsid), None, CLSCTX_INPROC_SERVER, byref(IID_IDispatch),
                              byref(ptr))
    if hr < 0 or not ptr.value:
        raise _create_error(label or name, hr)
    return Dispatch(ptr.value, label=label or (None if name.startswith("{") else name))


def release(obj):
    """Gives the object's reference back now; later calls on it raise AutomationError."""
    obj._release()


def reference_count(obj):
    """The object's reference count as AddRef and Release report it (for checks)."""
    _addref(obj._ptr)
    return _release(obj._ptr)
