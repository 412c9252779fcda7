"""The package's pure parts: reading the CONTEXT argument as a number, and
writing one service's address and port into a host configuration."""

import unittest

from svckit32 import host, numbers

INT32_MIN, INT32_MAX = -2**31, 2**31 - 1


class ReadInt32(unittest.TestCase):
    def test_table(self):
        cases = [
            # Digits, and what stops them.
            ("12", 12), ("012", 12), ("12abc", 12), ("12:34", 12), ("1,5", 1), ("", 0),
            ("abc", 0), ("x12", 0), ("\u0661\u0662", 0),  # digits of another script are letters
            # Blanks, tabs and line feeds are ignored anywhere; other characters are not.
            (" 12", 12), ("1 2", 12), ("\t1\n2 ", 12), ("1\r2", 1), ("1\u00a02", 1),
            # Signs.
            ("+7", 7), ("-7", -7), ("- 7", -7), ("+-7", 0), ("--7", 0), ("-", 0),
            # Decimal point, and rounding half to even.
            ("2.5", 2), ("3.5", 4), ("1.5", 2), ("0.5", 0), ("-0.5", 0), ("-1.5", -2),
            ("-2.5", -2), ("2.4999", 2), ("2.5001", 3), ("1.2.3", 1), (".51", 1), (".", 0),
            ("5.", 5),
            # Exponents: E or D, either case, an optional sign, at least one digit.
            ("1E3", 1000), ("1e3", 1000), ("1D3", 1000), ("1d+3", 1000), ("25E-1", 2),
            ("35E-1", 4), ("1E", 1), ("1E+", 1), ("1Ex", 1), ("1E 2", 100), ("1E-400", 0),
            ("0E999999", 0),
            # Hexadecimal and octal, with the platform's 16- and 32-bit widths.
            ("&H10", 16), ("&h10", 16), ("& H 1 0", 16), ("&HFF", 255), ("&H7FFF", 32767),
            ("&H8000", -32768), ("&HFFFF", -1), ("&HFFFF&", 65535), ("&H10000", 65536),
            ("&H7FFFFFFF", INT32_MAX), ("&H80000000", INT32_MIN), ("&HFFFFFFFF", -1),
            ("&H0000000010", 16), ("&H1G", 1), ("&H", 0), ("&HG", 0), ("&O17", 15),
            ("&o777", 511), ("&O177777", -1), ("&O8", 0), ("&X1", 0), ("&", 0), ("-&H10", 0),
            # The 32-bit range, and beyond it.
            ("2147483647", INT32_MAX), ("-2147483648", INT32_MIN), ("2147483647.4", INT32_MAX),
            ("-2147483648.5", INT32_MIN), ("2147483648", None), ("2147483647.5", None),
            ("-2147483649", None), ("4294967308", None), ("99999999999999999999", None),
            ("1E400", None), ("-1E400", None), ("&H100000000", None), ("&O40000000000", None),
        ]
        for text, value in cases:
            with self.subTest(text=text):
                self.assertEqual(numbers.read_int32(text), value)

    def test_the_fraction_is_kept_until_rounding(self):
        self.assertEqual(numbers.read_number("2.5"), 2.5)
        self.assertEqual(numbers.read_number("-1.25E2"), -125.0)


class ServiceSettings(unittest.TestCase):
    def test_one_service_replaced_lines_keep_their_numbers(self):
        cases = [
            ("no file", "", None, 4000, "[service Kv]\nport = 4000\n"),
            ("another service stays", "[service Other]\nport = 1\n[contexts]\n1 = Sysop\n",
             "0.0.0.0", None,
             "[service Other]\nport = 1\n[contexts]\n1 = Sysop\n[service Kv]\naddress = 0.0.0.0\n"),
            ("its own section: the other keys kept, the given ones replaced",
             "# top\n[service  Kv ]\naddress = 10.0.0.1\nport = 5\nmax clients per address = 3\n"
             "\n[contexts]\r\n12 = Jane\r\n", None, 0,
             "# top\n"
             "# (written again below) [service  Kv ]\n"
             "# (written again below) address = 10.0.0.1\n"
             "# (written again below) port = 5\n"
             "# (written again below) max clients per address = 3\n"
             "# (written again below) \n"
             "[contexts]\n12 = Jane\n"
             "[service Kv]\naddress = 10.0.0.1\nmax clients per address = 3\nport = 0\n"),
            ("a name that only starts the same is another service", "[service Kv2]\nport = 9\n",
             None, 7, "[service Kv2]\nport = 9\n[service Kv]\nport = 7\n"),
            ("no line end at the end", "[contexts]\n1 = A", None, 1,
             "[contexts]\n1 = A\n[service Kv]\nport = 1\n"),
        ]
        for what, config, address, port, expected in cases:
            with self.subTest(what):
                self.assertEqual(host.with_service_settings(config, "Kv", address, port),
                                 expected)

    def test_bad_settings_are_refused_before_anything_is_written(self):
        for address, port, message in (("1.2.3", None, 'bad address "1.2.3"'),
                                       (None, 65536, "bad port 65536 (0 to 65535)"),
                                       (None, "80", "bad port '80'")):
            with self.subTest(address=address, port=port):
                settings = host.HostSettings()
                with self.assertRaises(ValueError) as caught:
                    settings.apply("Kv", address, port)
                self.assertIn(message, str(caught.exception))
                self.assertIsNone(settings._dir)


if __name__ == "__main__":
    unittest.main()
