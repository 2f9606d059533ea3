"""The third-party notices the Windows build ships, against the executables it ships.

    third_party_notices_test.py NOTICES.txt SHIPPED_FOLDER NM FILE=EXECUTABLE... -- COMMAND...

SHIPPED_FOLDER holds the executables as they ship; each FILE=EXECUTABLE names one of them by its
shipped file name and the build's own copy with its symbols, which the cross toolchain's nm reads.
COMMAND is the build's command that writes the notices, but for its `--output FILE`.

Each part linked into an executable has its section, with the licence's own words and the source
it was taken from, and names exactly the executables holding its code; a file of mingw-w64's
runtime with a licence of its own (strtok_r.c, gdtoa, printf) has its paragraph naming those that
hold it. The notices name every executable built here that ships. Made again from the link maps,
they come out the same; with a linked file of unknown licence added to a link map, the build's
command fails and writes nothing.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

NOTICES, SHIPPED, NM = sys.argv[1:4]
separator = sys.argv.index("--")
EXECUTABLES = dict(argument.split("=", 1) for argument in sys.argv[4:separator])
COMMAND = sys.argv[separator + 1:]
del sys.argv[1:]

# Section heading -> words of its licence text, and a pattern matching a symbol its code defines.
PARTS = {
    "curl (libcurl)": (["COPYRIGHT AND PERMISSION NOTICE", "Daniel Stenberg",
                        "Permission to use, copy, modify, and distribute this software"],
                       r"curl_easy_perform"),
    "Brotli (decoder)": (["the Brotli Authors", "Permission is hereby granted, free of charge"],
                         r"BrotliDecoderDecompressStream"),
    "nlohmann/json (JSON for Modern C++)": (["Niels Lohmann", "Florian Loitsch", "Bjoern Hoehrmann",
                                             "Permission is hereby granted, free of charge"],
                                            r".*\bnlohmann::.*"),
    "QR Code generator (Project Nayuki)": (["Project Nayuki", "(MIT License)",
                                            "Permission is hereby granted, free of charge"],
                                           r"qrcodegen::QrCode::.*"),
    "zlib (CRC-32)": (["Jean-loup Gailly and Mark Adler", "License: Zlib",
                       "This notice may not be removed or altered from any source distribution"],
                      r"crc32"),
    "winpthreads (mingw-w64)": (["mingw-w64-libraries/winpthreads/*", "mingw-w64 project",
                                 "Lockless Inc.", "Permission is hereby granted, free of charge"],
                                r"pthread_.*"),
    "mingw-w64 runtime": (
        ["the mingw-w64 project", "Redistributions in binary form must reproduce",
         "mingw-w64-crt/gdtoa/*", "Lucent Technologies", "David M. Gay",
         "mingw-w64-crt/stdio/mingw_pformat.*", "Keith Marshall",
         "The Regents of the University of California", "Softweyr LLC",
         "Neither the name of the University nor the names of its contributors"],
        r"w?(Win)?mainCRTStartup"),
    "GCC runtime libraries (libgcc, libstdc++)": (
        ["Free Software Foundation", "GCC RUNTIME LIBRARY EXCEPTION", "Version 3.1",
         "libstdc++-v3", "Eligible Compilation Process"],
        r"__gxx_personality_seh0"),
}
# Files of mingw-w64 with a licence of their own: their section, a pattern of their paragraph's
# Files line, words of the paragraph, and a symbol their code defines.
PARAGRAPHS = [
    ("mingw-w64 runtime", "mingw-w64-crt/stdio/strtok_r.c",
     ["The Regents of the University of California", "Softweyr LLC", "License: BSD-3-clause"],
     r"strtok_r"),
    ("mingw-w64 runtime", "mingw-w64-crt/gdtoa/*", ["Lucent Technologies", "License: Lucent"],
     r"__gdtoa"),
    ("mingw-w64 runtime", "mingw-w64-crt/stdio/mingw_pformat.*",
     ["Keith Marshall", "License: Keith-Marshall"], r"__mingw_pformat"),
    ("winpthreads (mingw-w64)", "mingw-w64-libraries/winpthreads/include/pthread.h",
     ["Lockless Inc.", "License: BSD-3-clause-Lockless"], r"pthread_.*"),
]
# Libraries whose code must not be in the program: the notices do not cover them.
# Of zlib only the checksum is used: its compression code must not be in the program either.
ABSENT = {"libqrencode (LGPL)": "QRcode_encode", "zlib's deflate and inflate": "inflateInit_"}
RULE = "=" * 78


def words(text):
    # Licence texts wrap their lines anywhere: compare the words.
    return " ".join(text.split())


def symbols(executable):
    """The names of the symbols an executable defines, mangled and demangled."""
    names = set()
    for demangle in ([], ["-C"]):
        listing = subprocess.run([NM, *demangle, "--defined-only", executable], check=True,
                                 capture_output=True, text=True).stdout
        names |= {line.split(" ", 2)[2] for line in listing.split("\n") if line.count(" ") >= 2}
    return names


def read(path):
    with open(path, "rb") as f:
        return f.read()


def objects(folder):
    return [os.path.join(base, name) for base, _, names in os.walk(folder) for name in names
            if name.endswith(".obj")]


def holders(pattern, symbol_sets):
    return {name for name, names in symbol_sets.items()
            if any(re.fullmatch(pattern, symbol) for symbol in names)}


def named(line):
    """The executables an "In:" line names."""
    return set(line.split(":", 1)[1].replace(",", " ").split())


class ThirdPartyNotices(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.raw = read(NOTICES)
        text = cls.raw.decode("utf-8").replace("\r\n", "\n")
        # The file reads: preamble, then per part a rule, its name, a rule, and its text.
        pieces = text.split(RULE + "\n")
        cls.preamble = pieces[0]
        cls.sections = {pieces[i].strip(): pieces[i + 1] for i in range(1, len(pieces) - 1, 2)}
        cls.shipped = sorted(os.listdir(SHIPPED))
        cls.symbols = {name: symbols(EXECUTABLES[name]) for name in cls.shipped}

    def test_lines_end_in_crlf_as_windows_editors_expect(self):
        self.assertNotIn(b"\n", self.raw.replace(b"\r\n", b""))
        self.assertTrue(self.raw.endswith(b"\r\n"))

    def test_every_executable_built_here_that_ships_is_covered(self):
        listed = re.findall(r"^  (\S+\.exe) ", self.preamble, re.MULTILINE)
        self.assertEqual(sorted(listed), self.shipped)
        self.assertNotIn("do not cover", self.preamble)

    def test_each_linked_part_has_its_section_naming_the_executables_that_hold_it(self):
        self.assertEqual(sorted(self.sections), sorted(PARTS))
        for name, (phrases, symbol) in PARTS.items():
            section = self.sections[name]
            with self.subTest(part=name):
                self.assertRegex(section, r"\nFrom: Debian (source )?package [a-z0-9.+-]+ [0-9][^\n]*\n")
                for phrase in phrases:
                    self.assertIn(words(phrase), words(section), phrase)
                held = holders(symbol, self.symbols)
                self.assertTrue(held, f"no executable defines {symbol}")
                self.assertEqual(named(re.search(r"^In: .*$", section, re.MULTILINE).group(0)), held)

    def test_files_with_a_licence_of_their_own_name_the_executables_that_hold_them(self):
        for section, files, phrases, symbol in PARAGRAPHS:
            with self.subTest(files=files):
                paragraph = re.search(r"^Files: [^\n]*" + re.escape(files) + r"[^\n]*\n(.*?)\n\n",
                                      self.sections[section], re.MULTILINE | re.DOTALL)
                self.assertIsNotNone(paragraph, f"no paragraph for {files}")
                for phrase in phrases:
                    self.assertIn(words(phrase), words(paragraph.group(1)), phrase)
                held = holders(symbol, self.symbols)
                self.assertTrue(held, f"no executable defines {symbol}")
                self.assertEqual(named(paragraph.group(1).split("\n")[0]), held)

    def test_machine_readable_copyrights_keep_only_what_is_linked(self):
        # The mingw-w64 copyright file also covers its headers (LGPL, from Wine) and tools (GPL),
        # none of which is in the program.
        for name in ("winpthreads (mingw-w64)", "mingw-w64 runtime"):
            with self.subTest(part=name):
                self.assertNotIn("GPL", self.sections[name])
                self.assertNotIn("mingw-w64-headers", self.sections[name])
        json = self.sections["nlohmann/json (JSON for Modern C++)"]
        self.assertNotIn("University of Illinois", json)  # its tests' fuzzer

    def test_no_executable_holds_code_the_notices_leave_out(self):
        for name, symbol in ABSENT.items():
            for executable, names in self.symbols.items():
                with self.subTest(library=name, executable=executable):
                    self.assertNotIn(symbol, names)


class MadeFromTheLinkMaps(unittest.TestCase):
    """The build's own command, run again on the link maps, with and without a file added."""

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="zorv-notices-")
        self.addCleanup(shutil.rmtree, self.work, ignore_errors=True)
        self.maps = {argument.split("=")[0]: argument.split("=", 2)[2] for argument in COMMAND
                     if argument.count("=") >= 2}
        with open(self.maps["zorv-desktop"], encoding="utf-8") as f:
            self.program_map = f.read()

    def run_command(self, program_map=None):
        command = list(COMMAND)
        if program_map is not None:
            path = os.path.join(self.work, "program.map")
            with open(path, "w", encoding="utf-8") as f:
                f.write(program_map)
            command = [argument.replace(self.maps["zorv-desktop"], path) for argument in command]
        output = os.path.join(self.work, "NOTICES.txt")
        return subprocess.run([*command, "--output", output], capture_output=True, text=True), output

    def linked_file(self, name):
        """The path the program's link map gives a file it links (an archive or an object)."""
        found = re.search(r"^(?:LOAD )?(\S*/" + re.escape(name) + r")\b", self.program_map, re.MULTILINE)
        self.assertIsNotNone(found, name)
        return os.path.normpath(found.group(1))

    def with_member(self, archive, member):
        heading = "Archive member included to satisfy reference by file (symbol)\n\n"
        self.assertIn(heading, self.program_map)
        return self.program_map.replace(
            heading, f"{heading}{archive}({member})\n                              main.o (symbol)\n", 1)

    def with_object(self, path):
        heading = "Linker script and memory map\n\n"
        self.assertIn(heading, self.program_map)
        return self.program_map.replace(heading, f"{heading}LOAD {path}\n", 1)

    def test_the_notices_are_what_the_link_maps_give(self):
        result, output = self.run_command()
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(read(output), read(NOTICES))

    def test_a_linked_file_of_unknown_licence_fails_the_build(self):
        deps = next(argument for argument, previous in zip(COMMAND[1:], COMMAND) if previous == "--deps")
        gcc_folder = os.path.dirname(self.linked_file("libgcc.a"))
        stray = os.path.join(self.work, "stray.o")
        shutil.copy(self.linked_file("crt2.o"), stray)
        # An object of the build's own, a test's, compiled with GoogleTest's headers, which no
        # section names.
        build = next(argument for argument, previous in zip(COMMAND[1:], COMMAND) if previous == "--build")
        with_gtest = next(path for path in sorted(objects(os.path.join(build, "tests")))
                          if b"gtest.h" in read(path) and b"httplib.h" not in read(path))
        cases = [
            ("an archive of the dependencies with no licence named",
             self.with_member(os.path.join(deps, "lib", "libgtest.a"), "gtest-all.cc.obj"), "libgtest.a"),
            ("a library of GCC outside its runtime library exception",
             self.with_member(os.path.join(gcc_folder, "libquadmath.a"), "quadmath_snprintf.o"), "libquadmath.a"),
            ("a member of mingw-w64's runtime naming no source, and no import entry",
             self.with_member(self.linked_file("libmingwex.a"), "lib64_libmingwex_a-mingw_longjmp.o"),
             "mingw_longjmp"),
            ("an object no Debian package installed", self.with_object(stray), stray),
            ("the build's own code compiled with a header of the dependencies no section names",
             self.with_object(with_gtest), "gtest"),
        ]
        for case, program_map, named_in_error in cases:
            with self.subTest(case=case):
                result, output = self.run_command(program_map)
                self.assertNotEqual(result.returncode, 0, case)
                self.assertIn(named_in_error, result.stderr)
                self.assertFalse(os.path.exists(output), "no notices written")


if __name__ == "__main__":
    unittest.main(verbosity=2)
