"""Writes THIRD-PARTY-NOTICES.txt: the licence texts of the code linked into the Windows program.

    third_party_notices.py OUTPUT LICENSES_DIR MINGW_COPYRIGHT ZLIB_COPYRIGHT

LICENSES_DIR is the Windows dependencies' share/licenses folder (scripts/windows-deps.sh puts each
library's licence there as <name>/LICENSE, with <name>/source saying where it came from);
MINGW_COPYRIGHT and ZLIB_COPYRIGHT are the machine-readable copyright files of Debian's mingw-w64
and zlib packages for the target, whose libraries the program links statically. Where a licence file is machine-readable (Debian's copyright
format), only the paragraphs that govern the files named below are kept, with the stand-alone
licence texts they refer to.
"""
import os
import re
import subprocess
import sys

# (name, what the program uses it for, licence file in LICENSES_DIR or a Debian package of
# DEBIAN_PACKAGES, files of the machine-readable copyright that are linked in, or None for a plain
# licence text).
COMPONENTS = [
    ("curl (libcurl)", "HTTP requests to the service, with the system's TLS (Schannel)",
     "curl", None),
    ("Brotli (decoder)", "the built-in page's compressed files", "brotli", None),
    ("nlohmann/json (JSON for Modern C++)", "reading and writing JSON", "nlohmann-json",
     ["include/nlohmann/json.hpp", "include/nlohmann/detail/conversions/to_chars.hpp",
      "include/nlohmann/detail/output/serializer.hpp"]),
    ("QR Code generator (Project Nayuki)", "the QR codes of share links", "qrcodegen", None),
    ("zlib (CRC-32)", "the checksums of the files in a share of several files", "zlib",
     ["crc32.c", "crc32.h", "zlib.h"]),
    ("winpthreads (mingw-w64)", "the threads of the C++ runtime", "mingw-w64",
     ["mingw-w64-libraries/winpthreads/src/thread.c",
      "mingw-w64-libraries/winpthreads/include/pthread.h",
      "mingw-w64-libraries/winpthreads/src/clock.c"]),
    ("mingw-w64 runtime: start-up code, gdtoa, printf (pformat)",
     "the C runtime of the Windows program", "mingw-w64",
     ["mingw-w64-crt/crt/crtexe.c", "mingw-w64-crt/stdio/mingw_lock.c",
      "mingw-w64-crt/gdtoa/dtoa.c", "mingw-w64-crt/gdtoa/qnan.c",
      "mingw-w64-crt/stdio/mingw_pformat.c"]),
]

RULE = "=" * 78


def paragraphs(text):
    """Debian copyright-format paragraphs as dicts; continuation lines keep their indent."""
    result = []
    for block in re.split(r"\n[ \t]*\n", text.strip()):
        fields, name = {}, None
        for line in block.split("\n"):
            if line[:1] in (" ", "\t") and name:
                fields[name] += "\n" + line
            elif ":" in line:
                name, _, value = line.partition(":")
                fields[name] = value.strip()
        result.append(fields)
    return result


def matches(pattern, path):
    # In this format `*` matches any characters, slashes included, and `?` any one character.
    regex = "".join(".*" if c == "*" else "." if c == "?" else re.escape(c) for c in pattern)
    return re.fullmatch(regex, path) is not None


def licence_body(lines):
    """A field's continuation lines as plain text: one space of indent off, "." lines blank."""
    out = []
    for line in lines:
        line = line[1:] if line[:1] in (" ", "\t") else line
        out.append("" if line.strip() == "." else line.rstrip())
    return "\n".join(out)


def governing_paragraphs(text, paths):
    """The file paragraphs that govern `paths` (the last matching one for each path, as the
    format says), in the file's order, and the stand-alone licences they name without text."""
    parsed = paragraphs(text)
    files = [p for p in parsed if "Files" in p]
    standalone = {p["License"].split("\n")[0].strip(): p["License"] for p in parsed
                  if "Files" not in p and "License" in p}
    chosen = []
    for path in paths:
        governing = [p for p in files if any(matches(f, path) for f in p["Files"].split())]
        if not governing:
            sys.exit(f"no paragraph of the copyright file covers {path}")
        if governing[-1] not in chosen:
            chosen.append(governing[-1])
    chosen.sort(key=files.index)
    needed = []
    for p in chosen:
        name, *body = p["License"].split("\n")
        if not body:
            for part in re.split(r"\s+(?:and|or)\s+", name.strip()):
                if part not in standalone:
                    sys.exit(f"the licence {part} has no text in the copyright file")
                if part not in needed:
                    needed.append(part)
    return chosen, [standalone[name] for name in needed]


def render_dep5(text, paths):
    chosen, licences = governing_paragraphs(text, paths)
    out = []
    for p in chosen:
        name, *body = p["License"].split("\n")
        # Only the patterns that cover the linked files: the paragraph may list many others.
        covering = [f for f in p["Files"].split() if any(matches(f, path) for path in paths)]
        out.append("Files: " + " ".join(covering))
        out.append("Copyright: " + "\n           ".join(
            line.strip() for line in p["Copyright"].split("\n")))
        out.append("License: " + name.strip())
        if body:
            out.append(licence_body(body))
        out.append("")
    for licence in licences:
        name, *body = licence.split("\n")
        out.append("License: " + name.strip())
        out.append(licence_body(body))
        out.append("")
    return "\n".join(out)


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


# Parts that come from Debian's packages for the target: the package, and the argument that
# names its copyright file.
DEBIAN_PACKAGES = {"mingw-w64": ("mingw-w64-x86-64-dev", "mingw_copyright"),
                   "zlib": ("libz-mingw-w64-dev", "zlib_copyright")}


def package_source(package):
    version = subprocess.run(["dpkg-query", "-W", "-f=${Version}", package],
                             capture_output=True, text=True).stdout.strip()
    return f"Debian package {package}" + (f" {version}" if version else "")


def main():
    if len(sys.argv) != 5:
        sys.exit(__doc__)
    output, licenses_dir, mingw_copyright, zlib_copyright = sys.argv[1:]
    copyrights = {"mingw_copyright": mingw_copyright, "zlib_copyright": zlib_copyright}
    sections = ["Third-party notices for Zorv for Windows",
                "",
                "The Zorv program for Windows contains the following third-party code, linked",
                "into zorv-desktop.exe. Each part is used under the licence reproduced below.",
                ""]
    for name, use, licence, paths in COMPONENTS:
        if licence in DEBIAN_PACKAGES:
            package, argument = DEBIAN_PACKAGES[licence]
            text, source = read(copyrights[argument]), package_source(package)
        else:
            folder = os.path.join(licenses_dir, licence)
            text, source = read(os.path.join(folder, "LICENSE")), read(
                os.path.join(folder, "source")).strip()
        body = render_dep5(text, paths) if paths else text
        sections += [RULE, name, RULE, f"Used for: {use}", f"From: {source}", "",
                     body.strip("\n"), ""]
    text = "\n".join(sections)
    # Windows' own text editors expect CRLF line ends.
    with open(output, "w", encoding="utf-8", newline="\r\n") as f:
        f.write(text)


if __name__ == "__main__":
    main()
