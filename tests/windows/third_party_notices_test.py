"""The third-party notices the Windows program ships, against what the program links.

    third_party_notices_test.py NOTICES.txt PROGRAM.exe NM

Each part linked into the program has its section, with the licence's own words and the source it
was taken from; the program holds the code of each part named (its symbols, read with the
cross toolchain's nm) and none of the libraries the notices leave out.
"""
import re
import subprocess
import sys
import unittest

NOTICES, PROGRAM, NM = sys.argv[1:4]
del sys.argv[1:4]

# Section heading -> words of its licence text, and a symbol of its code in the program.
PARTS = {
    "curl (libcurl)": (["COPYRIGHT AND PERMISSION NOTICE", "Daniel Stenberg",
                        "Permission to use, copy, modify, and distribute this software"],
                       "curl_easy_perform"),
    "Brotli (decoder)": (["the Brotli Authors", "Permission is hereby granted, free of charge"],
                         "BrotliDecoderDecompressStream"),
    "nlohmann/json (JSON for Modern C++)": (["Niels Lohmann", "Florian Loitsch", "Bjoern Hoehrmann",
                                             "Permission is hereby granted, free of charge"],
                                            "nlohmann"),
    "QR Code generator (Project Nayuki)": (["Project Nayuki", "(MIT License)",
                                            "Permission is hereby granted, free of charge"],
                                           "qrcodegen6QrCode"),
    "zlib (CRC-32)": (["Jean-loup Gailly and Mark Adler", "License: Zlib",
                       "This notice may not be removed or altered from any source distribution"],
                      "crc32"),
    "winpthreads (mingw-w64)": (["mingw-w64-libraries/winpthreads/*", "mingw-w64 project",
                                 "Lockless Inc.", "Permission is hereby granted, free of charge"],
                                "pthread_create"),
    "mingw-w64 runtime: start-up code, gdtoa, printf (pformat)": (
        ["the mingw-w64 project", "Redistributions in binary form must reproduce",
         "mingw-w64-crt/gdtoa/*", "Lucent Technologies", "David M. Gay",
         "mingw-w64-crt/stdio/mingw_pformat.*", "Keith Marshall"],
        "__pformat"),
}
# Libraries whose code must not be in the program: the notices do not cover them.
# Of zlib only the checksum is used: its compression code must not be in the program either.
ABSENT = {"libqrencode (LGPL)": "QRcode_encode", "zlib's deflate and inflate": "inflateInit"}
RULE = "=" * 78


class ThirdPartyNotices(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with open(NOTICES, "rb") as f:
            cls.raw = f.read()
        text = cls.raw.decode("utf-8")
        # The file reads: preamble, then per part a rule, its name, a rule, and its text.
        pieces = text.replace("\r\n", "\n").split(RULE + "\n")
        cls.sections = {pieces[i].strip(): pieces[i + 1] for i in range(1, len(pieces) - 1, 2)}
        cls.symbols = subprocess.run([NM, "-C", "--defined-only", PROGRAM], check=True,
                                     capture_output=True, text=True).stdout + \
            subprocess.run([NM, "--defined-only", PROGRAM], check=True, capture_output=True,
                           text=True).stdout

    def test_lines_end_in_crlf_as_windows_editors_expect(self):
        self.assertNotIn(b"\n", self.raw.replace(b"\r\n", b""))
        self.assertTrue(self.raw.endswith(b"\r\n"))

    def test_each_linked_part_has_its_section_with_its_licence_text(self):
        self.assertEqual(sorted(self.sections), sorted(PARTS))
        for name, (words, _) in PARTS.items():
            section = self.sections[name]
            with self.subTest(part=name):
                self.assertRegex(section, r"\nFrom: Debian (source )?package [a-z0-9.+-]+ [0-9][^\n]*\n")
                for phrase in words:
                    # Licence texts wrap their lines anywhere: compare the words.
                    self.assertIn(" ".join(phrase.split()), " ".join(section.split()), phrase)

    def test_machine_readable_copyrights_keep_only_what_is_linked(self):
        # The mingw-w64 copyright file also covers its headers (LGPL, from Wine) and tools (GPL),
        # none of which is in the program.
        for name in ("winpthreads (mingw-w64)",
                     "mingw-w64 runtime: start-up code, gdtoa, printf (pformat)"):
            with self.subTest(part=name):
                self.assertNotIn("GPL", self.sections[name])
                self.assertNotIn("mingw-w64-headers", self.sections[name])
        json = self.sections["nlohmann/json (JSON for Modern C++)"]
        self.assertNotIn("University of Illinois", json)  # its tests' fuzzer

    def test_the_program_holds_the_code_of_each_part_named_and_of_no_other(self):
        for name, (_, symbol) in PARTS.items():
            with self.subTest(part=name):
                self.assertTrue(symbol in self.symbols, f"no {symbol} in the program")
        for name, symbol in ABSENT.items():
            with self.subTest(library=name):
                self.assertFalse(symbol in self.symbols, f"{symbol} is in the program")


if __name__ == "__main__":
    unittest.main(verbosity=2)
