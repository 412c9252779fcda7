"""The late-bound bridge: member calls and the platform's conversions over the
runtime's test server (GadgetLib.Gadget) and the kit (SVCKIT32.Clients),
the runtime's failures as exceptions that name the member, and every
reference given back (the server libraries unload once their objects go)."""

import ctypes
import datetime
import decimal
import gc
import unittest

import support
from svckit32 import automation
from svckit32.automation import (ArgumentCountError, ArgumentOverflowError, ArgumentTypeError,
                                 CreateError, MemberError, UnknownNameError)

FIXTURE = "libautomation_fixture.so"
KIT = "libsvckit32.so"
sandbox = None


def setUpModule():
    global sandbox
    sandbox = support.Sandbox(libraries=(KIT, FIXTURE))
    sandbox.enter()


def tearDownModule():
    gc.collect()
    sandbox.cleanup()


class GadgetCalls(unittest.TestCase):
    """Each member of the test server once, each platform type both ways."""

    def setUp(self):
        self.g = automation.create("GadgetLib.Gadget")

    def tearDown(self):
        automation.release(self.g)

    def test_members_and_conversions(self):
        g = self.g
        noon_2000 = datetime.datetime(2000, 1, 1, 12)
        cases = [
            ("Sum: VT_I4 in and out", lambda: g.Sum(2, 3), 5, int),
            ("Sum: negative", lambda: g.Sum(-2147483648, 2147483647), -1, int),
            ("Sum: a bool is an integer to the runtime", lambda: g.Sum(True, 1), 0, int),
            ("Sum: a float argument is rounded to the parameter", lambda: g.Sum(2.5, 0.0), 2,
             int),
            ("Sum: digits in a str are a number", lambda: g.Sum("40", 2), 42, int),
            ("Scale: R8, R4 and I2 parameters, an R8 result",
             lambda: g.Scale(1.5, 2.0, 3), 6.0, float),
            ("Scale: an int for an R8", lambda: g.Scale(2, 0.5, -1), 0.0, float),
            ("Bump: the by-reference argument comes back", lambda: g.Bump(5, 2), 7, int),
            ("Swap: two by-reference arguments", lambda: g.Swap(1, 2), (2, 1), tuple),
            ("Label: a property without arguments is read as an attribute", lambda: g.Label,
             "gadget", str),
            ("Join: BSTR in and out", lambda: g.Join("a", "b"), "a-b", str),
            ("Join: text beyond ASCII and beyond 16 bits",
             lambda: g.Join("caf\u00e9", "\U0001F600"), "caf\u00e9-\U0001F600", str),
            ("Join: empty text", lambda: g.Join("", ""), "-", str),
            ("IsPositive: a VARIANT_BOOL result, true", lambda: g.IsPositive(3), True, bool),
            ("IsPositive: false", lambda: g.IsPositive(-1), False, bool),
            ("Stamp: a DATE is a datetime", lambda: g.Stamp, noon_2000, datetime.datetime),
            ("Mixed: six types in their places",
             lambda: g.Mixed(1, 2.0, True, 3.0, 4, datetime.datetime(1900, 1, 1)), 243121.0,
             float),
            ("Mixed: a datetime's time of day is the fraction",
             lambda: g.Mixed(0, 0.0, False, 0.0, 0, datetime.datetime(1900, 1, 1, 12)),
             250000.0, float),
            ("Mixed: a date is its midnight",
             lambda: g.Mixed(0, 0.0, False, 0.0, 0, datetime.date(1899, 12, 31)), 100000.0,
             float),
            ("Mixed: a currency value for a float",
             lambda: g.Mixed(0, decimal.Decimal("1.5"), False, 0.0, 0, 0), 15.0, float),
        ]
        for what, call, expected, kind in cases:
            with self.subTest(what):
                got = call()
                self.assertEqual(got, expected)
                self.assertIs(type(got), kind)

    def test_a_property_is_set_and_read_back(self):
        self.assertEqual(self.g.Level, 0)
        self.g.Level = 42
        self.assertEqual(self.g.Level, 42)
        self.g.Level = "7"
        self.assertEqual(self.g.Level, 7)

    def test_member_names_come_from_the_type_information(self):
        self.assertEqual(dir(self.g), ["Bump", "Fail", "IsPositive", "Join", "Label", "Level",
                                       "Many", "Mixed", "Scale", "Stamp", "Sum", "Swap"])
        # Names are matched as the runtime matches them: in any letter case.
        self.assertEqual(self.g.sum(1, 1), 2)


class Errors(unittest.TestCase):
    """Each failure the runtime reports, as the exception that says which member."""

    @classmethod
    def setUpClass(cls):
        cls.g = automation.create("GadgetLib.Gadget")

    @classmethod
    def tearDownClass(cls):
        automation.release(cls.g)

    def test_failures_name_the_member_and_argument(self):
        g = self.g
        cases = [
            ("too few arguments", lambda: g.Sum(1), ArgumentCountError,
             "GadgetLib.Gadget.Sum takes 2 arguments, 1 given: DISP_E_BADPARAMCOUNT"),
            ("too many arguments", lambda: g.Sum(1, 2, 3), ArgumentCountError,
             "GadgetLib.Gadget.Sum takes 2 arguments, 3 given"),
            ("text that is no number", lambda: g.Sum("x", 1), ArgumentTypeError,
             "GadgetLib.Gadget.Sum: argument 1 (a): wrong type: DISP_E_TYPEMISMATCH"),
            ("the second argument", lambda: g.Join("a", 5.5) and g.Sum(1, "y"),
             ArgumentTypeError, "GadgetLib.Gadget.Sum: argument 2 (b): wrong type"),
            ("beyond 32 bits", lambda: g.Sum(2**40, 1), ArgumentOverflowError,
             "GadgetLib.Gadget.Sum: argument 1 (a): out of range: DISP_E_OVERFLOW"),
            ("beyond 64 bits", lambda: g.Sum(2**70, 1), ArgumentOverflowError,
             "GadgetLib.Gadget.Sum: argument 1 (a): 1180591620717411303424 is beyond 64 bits"),
            ("a signature the runtime cannot call", lambda: g.Many(1, 2, 3, 4, 5),
             automation.AutomationError, "GadgetLib.Gadget.Many: E_NOTIMPL (0x80004001)"),
            ("a byte out of range", lambda: g.Mixed(1, 2, 3, 4, 300, 0), ArgumentOverflowError,
             "GadgetLib.Gadget.Mixed: argument 5 (u): out of range"),
            ("a type without a VARIANT", lambda: g.Sum([1], 1), ArgumentTypeError,
             "GadgetLib.Gadget.Sum: argument 1 (a): a list has no automation type"),
            ("the member's own failure", lambda: g.Fail(-2147467259), MemberError,
             "GadgetLib.Gadget.Fail failed with E_FAIL (0x80004005)"),
            ("an unknown name", lambda: g.Nope, UnknownNameError,
             "GadgetLib.Gadget has no member 'Nope' (DISP_E_UNKNOWNNAME (0x80020006))"),
            ("an unknown name called", lambda: g.Nope(1), UnknownNameError, "no member 'Nope'"),
            ("a method set as a property", lambda: setattr(g, "Sum", 1), UnknownNameError,
             "GadgetLib.Gadget.Sum is not a property to set: DISP_E_MEMBERNOTFOUND"),
        ]
        for what, call, kind, message in cases:
            with self.subTest(what):
                with self.assertRaises(kind) as caught:
                    call()
                self.assertIn(message, str(caught.exception))

    def test_the_exceptions_are_pythons_own_kinds_too(self):
        with self.assertRaises(TypeError):
            self.g.Sum(1)
        with self.assertRaises(AttributeError):
            self.g.Nope
        with self.assertRaises(OverflowError):
            self.g.Sum(2**40, 0)
        with self.assertRaises(MemberError) as caught:
            self.g.Fail(-2147024809)
        self.assertEqual(caught.exception.scode & 0xFFFFFFFF, 0x80070057)
        self.assertEqual(caught.exception.member, "Fail")

    def test_a_failed_creation_says_why(self):
        cases = [
            ("an unknown ProgID", "No.Such", "cannot create No.Such (0x800401F3): ProgID No.Such "
             "is not registered in " + sandbox.registry),
            ("an unknown class", "{00000000-0000-0000-0000-000000000001}",
             "cannot create {00000000-0000-0000-0000-000000000001} (0x80040154): class "
             "{00000000-0000-0000-0000-000000000001} is not registered in " + sandbox.registry),
            ("no class identifier", "{nonsense", "cannot create {nonsense (0x800401F3): "
             "'{nonsense' is not a class identifier"),
        ]
        for what, name, message in cases:
            with self.subTest(what):
                with self.assertRaises(CreateError) as caught:
                    automation.create(name)
                self.assertTrue(str(caught.exception).startswith(message), caught.exception)


class ClientsCalls(unittest.TestCase):
    """The kit's members through the bridge, on a fresh object with no service."""

    def test_a_fresh_kit(self):
        kit = automation.create("SVCKIT32.Clients")
        before = datetime.datetime.now()
        cases = [
            ("ClientCount", lambda: kit.ClientCount, 0),
            ("IterateClients(0)", lambda: kit.IterateClients(0), -1),
            ("SocketHandle(1): record 1 exists", lambda: kit.SocketHandle(1), 0),
            ("SocketHandle(2): outside the table", lambda: kit.SocketHandle(2), -1),
            ("ClientCreate(0): the zero date", lambda: kit.ClientCreate(0),
             datetime.datetime(1899, 12, 30)),
            ("Add(-1) takes record 1", lambda: kit.Add(-1), 1),
            ("Add grows the table", lambda: kit.Add(-1), 2),
            ("ClientCount", lambda: kit.ClientCount, 2),
            ("DataReady: False", lambda: kit.DataReady(1), False),
            ("ReadData: empty", lambda: kit.ReadData(1), ""),
            ("SetFlag", lambda: kit.SetFlag(2, 5, 7), None),
            ("flags", lambda: kit.flags(2, 5), 7),
            ("flags(h, 21): the preset", lambda: kit.flags(2, 21), -1),
            ("SetMiscData", lambda: kit.SetMiscData(2, 1, "caf\u00e9 \u20ac"), None),
            ("MiscData", lambda: kit.MiscData(2, 1), "caf\u00e9 \u20ac"),
            ("SetStatus", lambda: kit.SetStatus(1, -1), None),
            ("Status", lambda: kit.Status(1), -1),
            ("Status(-1): the preset", lambda: kit.Status(-1), -1),
            ("CloseClient", lambda: kit.CloseClient(2), None),
            ("IterateClients skips it", lambda: kit.IterateClients(1), -1),
            ("ProcessIncoming: the mask and the handle back", lambda: kit.ProcessIncoming(0, 0, 5),
             (0, 5)),
            # Timers never set hold the zero date: all twenty are due, the idle bit not.
            ("CheckTimeouts: the handle and the mask back", lambda: kit.CheckTimeouts(0, 0),
             (1, 2**22 - 4)),
            ("CheckTimeouts: none after it", lambda: kit.CheckTimeouts(1, 0), (0, 0)),
        ]
        for what, call, expected in cases:
            with self.subTest(what):
                self.assertEqual(call(), expected)
        created = kit.ClientCreate(1)
        self.assertLessEqual(abs((created - before).total_seconds()), 2)
        automation.release(kit)


class Dates(unittest.TestCase):
    def test_the_day_count_both_ways(self):
        cases = [
            (0.0, datetime.datetime(1899, 12, 30)),
            (36526.5, datetime.datetime(2000, 1, 1, 12)),
            (1.25, datetime.datetime(1899, 12, 31, 6)),
            # Before the zero day the fraction still counts forward from midnight.
            (-1.25, datetime.datetime(1899, 12, 29, 6)),
            (-0.5, datetime.datetime(1899, 12, 30, 12)),
            (2.0 + 1 / 86400, datetime.datetime(1900, 1, 1, 0, 0, 1)),
            (45000.999988425923, datetime.datetime(2023, 3, 15, 23, 59, 59)),
        ]
        for days, moment in cases:
            with self.subTest(days):
                self.assertEqual(automation.date_to_datetime(days), moment)
                if days != -0.5:  # -0.5 and 0.5 are the same moment; 0.5 is its form
                    self.assertAlmostEqual(automation.datetime_to_date(moment), days, places=9)


class WithoutTypeInformation(unittest.TestCase):
    """An object that offers no type information (a small IDispatch written
    here): every name is tried as a property without arguments first, and
    called as a method when the object refuses that."""

    def setUp(self):
        self.refs = 1
        self.calls = []
        proto = ctypes.CFUNCTYPE
        hr, vp, u32 = ctypes.c_int32, ctypes.c_void_p, ctypes.c_uint32

        def query(this, iid, out):
            ctypes.cast(out, ctypes.POINTER(vp))[0] = this
            self.refs += 1
            return 0

        def add_ref(this):
            self.refs += 1
            return self.refs

        def release(this):
            self.refs -= 1
            return self.refs

        def type_info_count(this, count):
            ctypes.cast(count, ctypes.POINTER(u32))[0] = 0
            return 0

        def ids_of_names(this, iid, names, count, lcid, ids):
            units = ctypes.cast(ctypes.cast(names, ctypes.POINTER(vp))[0],
                                ctypes.POINTER(ctypes.c_uint16))  # OLECHAR is 16 bits
            text, i = "", 0
            while units[i]:
                text, i = text + chr(units[i]), i + 1
            dispid = {"answer": 1, "twice": 2}.get(text.lower())
            if dispid is None:
                return automation.DISP_E_UNKNOWNNAME
            ctypes.cast(ids, ctypes.POINTER(ctypes.c_int32))[0] = dispid
            return 0

        def invoke(this, dispid, iid, lcid, flags, params, result, excep, arg_error):
            p = ctypes.cast(params, ctypes.POINTER(automation.DISPPARAMS)).contents
            out = ctypes.cast(result, ctypes.POINTER(automation.VARIANT)).contents
            self.calls.append((dispid, flags, p.cArgs))
            if dispid == 1 and flags & automation.DISPATCH_PROPERTYGET and p.cArgs == 0:
                out.vt, out.lVal = automation.VT_I4, 42
                return 0
            if dispid == 2 and flags & automation.DISPATCH_METHOD and p.cArgs == 1:
                out.vt, out.lVal = automation.VT_I4, 2 * p.rgvarg[0].lVal
                return 0
            return (automation.DISP_E_BADPARAMCOUNT if dispid in (1, 2)
                    else automation.DISP_E_MEMBERNOTFOUND)

        self.functions = [proto(hr, vp, vp, vp)(query), proto(u32, vp)(add_ref),
                          proto(u32, vp)(release), proto(hr, vp, vp)(type_info_count),
                          proto(hr, vp, u32, u32, vp)(lambda *a: -2147467263),
                          proto(hr, vp, vp, vp, u32, u32, vp)(ids_of_names),
                          proto(hr, vp, ctypes.c_int32, vp, u32, ctypes.c_uint16, vp, vp, vp,
                                vp)(invoke)]
        self.vtable = (vp * 7)(*[ctypes.cast(f, vp) for f in self.functions])
        self.object = vp(ctypes.addressof(self.vtable))

    def test_names_are_tried_as_properties_then_called_as_methods(self):
        d = automation.Dispatch(ctypes.addressof(self.object), label="Plain")
        self.assertEqual(d.Answer, 42)
        self.assertEqual(d.Twice(21), 42)
        self.assertEqual(d.twice(2), 4)
        with self.assertRaises(UnknownNameError) as caught:
            d.Nope
        self.assertIn("Plain has no member 'Nope'", str(caught.exception))
        with self.assertRaises(ArgumentCountError) as caught:
            d.Twice(1, 2)
        self.assertIn("Plain.Twice", str(caught.exception))
        # The first get of a method is refused; from then on it is a method.
        self.assertEqual([c for c in self.calls if c[0] == 2][:1],
                         [(2, automation.DISPATCH_PROPERTYGET, 0)])
        automation.release(d)
        self.assertEqual(self.refs, 0)


class References(unittest.TestCase):
    """Every reference the bridge takes is given back: with none left the
    runtime unloads the server library."""

    def test_the_server_unloads_when_its_last_object_goes(self):
        automation.free_unused_libraries()
        self.assertFalse(support.mapped(FIXTURE), "a gadget from another test is still alive")
        a = automation.create("GadgetLib.Gadget")
        b = automation.create("GadgetLib.Gadget")
        self.assertEqual(automation.reference_count(a), 1)
        a.Join("x", "y"), a.Swap(1, 2), a.Stamp, a.Level
        with self.assertRaises(MemberError):
            a.Fail(-2147467259)
        self.assertEqual(automation.reference_count(a), 1, "a call kept a reference")
        automation.release(a)
        automation.free_unused_libraries()
        self.assertTrue(support.mapped(FIXTURE), "unloaded while b lives")
        del b  # collected at once: its reference goes with it
        automation.free_unused_libraries()
        self.assertFalse(support.mapped(FIXTURE))

    def test_a_released_object_refuses_calls(self):
        with automation.create("GadgetLib.Gadget") as g:
            self.assertEqual(g.Sum(1, 1), 2)
        with self.assertRaises(automation.AutomationError) as caught:
            g.Sum(1, 1)
        self.assertIn("GadgetLib.Gadget.Sum: the object has been released", str(caught.exception))
        automation.release(g)  # a second release does nothing

    def test_the_kit_unloads_after_its_object_goes(self):
        kit = automation.create("SVCKIT32.Clients")
        kit.Add(-1)
        automation.release(kit)
        automation.free_unused_libraries()
        self.assertFalse(support.mapped(KIT))


if __name__ == "__main__":
    unittest.main()
