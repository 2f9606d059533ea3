"""Writes THIRD-PARTY-NOTICES.txt: the licence texts of the third-party code in each Windows
executable that ships, found in the executables' link maps.

    third_party_notices.py --objdump OBJDUMP --deps PREFIX --build BUILD [--not-covered FILE]...
                           TARGET=FILE=LINK_MAP... --output NOTICES.txt

Each TARGET=FILE=LINK_MAP is a shipped executable: the build's target, the file it ships as, and
the link map the linker wrote for it (-Wl,-Map). A --not-covered FILE ships too but is no build of
ours (a companion given as its vendor made it): the notices say they do not cover it.

Every file a link map shows linked, an object or a member of an archive, is traced to where it
came from:
- the build's own code (under BUILD, the dependencies aside) is ours, but the dependencies'
  headers it was compiled with (the file tables of its debug information) bring their code too,
  header-only libraries above all: DEPS_HEADERS;
- an archive of the dependencies (PREFIX/lib): DEPS_ARCHIVES, each with the licence that
  scripts/windows-deps.sh kept from its source in PREFIX/share/licenses/<name>/LICENSE, and
  <name>/source saying which source that was;
- a file of a Debian package (dpkg -S): DEBIAN_PACKAGES, with the package's copyright file.
  mingw-w64's runtime is traced member by member to the source file its debug information
  names (the import entries of Windows' DLLs, which have none, to their import library's
  definitions), zlib's by its member's name.
An input nothing here accounts for stops the build, so no code ships without its notice.

Where a licence file is machine-readable (Debian's copyright format), only the paragraphs that
govern the linked files are kept, each saying which executables hold those files, with the
stand-alone licence texts they refer to.
"""
import argparse
import collections
import os
import re
import subprocess
import sys
import textwrap

# The sections of the notices, in their order: heading, and what the code is used for.
SECTIONS = {
    "curl": ("curl (libcurl)", "HTTP requests to the service, with the system's TLS (Schannel)"),
    "brotli": ("Brotli (decoder)", "the built-in page's compressed files"),
    "nlohmann-json": ("nlohmann/json (JSON for Modern C++)", "reading and writing JSON"),
    "qrcodegen": ("QR Code generator (Project Nayuki)", "the QR codes of share links"),
    "zlib": ("zlib (CRC-32)", "the checksums of the files in a share of several files"),
    "winpthreads": ("winpthreads (mingw-w64)", "the threads of the C++ runtime"),
    "mingw-w64-crt": ("mingw-w64 runtime", "the C runtime of the Windows executables: start-up "
                      "code, formatted input and output, number conversion, string functions, "
                      "and the import entries of Windows' own DLLs"),
    "gcc": ("GCC runtime libraries (libgcc, libstdc++)",
            "the C++ standard library and the compiler's runtime support (exceptions, "
            "thread-local storage, stack probes)"),
}
# The dependencies' archives (PREFIX/lib) and header folders (PREFIX/include): their section,
# which is also their folder in PREFIX/share/licenses.
DEPS_ARCHIVES = {"libcurl.a": "curl", "libbrotlidec.a": "brotli", "libqrcodegencpp.a": "qrcodegen"}
DEPS_HEADERS = {"curl": "curl", "brotli": "brotli", "nlohmann": "nlohmann-json",
                "qrcodegen": "qrcodegen"}
# Debian's packages for the target, by the package that installed a linked file: how its files
# are traced (see `trace`).
DEBIAN_PACKAGES = {"mingw-w64-x86-64-dev": "mingw-w64", "libz-mingw-w64-dev": "zlib",
                   "gcc-mingw-w64-x86-64-posix": "gcc", "g++-mingw-w64-x86-64-posix": "gcc"}
# GCC's runtime libraries under its runtime library exception (its copyright file says which);
# others of its libraries, libquadmath (LGPL) for one, need a section of their own first.
GCC_RUNTIME = {"libgcc.a", "libgcc_eh.a", "libstdc++.a", "libsupc++.a", "libstdc++fs.a",
               "libatomic.a", "libssp.a", "libssp_nonshared.a", "crtbegin.o", "crtend.o",
               "crtfastmath.o"}
# Members of those holding code under a licence of its own: linked, they need a section of their
# own first.
GCC_FOREIGN = {"floating_to_chars.o": "Ryu (Apache-2.0 or Boost)",
               "floating_from_chars.o": "fast_float (MIT, Apache-2.0 or Boost)"}
# What the shipped executables are, for the notices' first lines.
ROLES = {"zorv-desktop": "the program",
         "setup_helper": "the helper the installer and the uninstaller run",
         "dev_companion": "the development companion, in resources\\ (test builds)"}
# Inputs the linker makes itself.
LINKER_MADE = {"dll stuff", "linker stubs"}
# What the notices keep of the (free-form) copyright file of Debian's GCC packages: from a start
# to the first end after a middle.
GCC_MARKERS = [("GCC is Copyright", "", "Free Software Foundation, Inc."),
               ("The following runtime libraries are licensed", "\n - ", "\n\n"),
               ("GCC RUNTIME LIBRARY EXCEPTION", "", "requirements of the license of GCC.")]

RULE = "=" * 78


def fail(message):
    sys.exit("third_party_notices.py: " + message)


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


# ---- The link maps -------------------------------------------------------------------------

def linked_inputs(map_path, build):
    """What a link map (GNU ld's -Map) shows linked: (file, archive member or None) pairs, with
    relative paths taken from the build folder, where the link runs."""
    text = read(map_path)
    memory = text.find("\nMemory Configuration")
    loads = text.find("\nLinker script and memory map")
    if memory < 0 or loads < 0:
        fail(f"{map_path} is no link map of GNU ld")
    absolute = lambda path: os.path.normpath(os.path.join(build, path))
    inputs = []
    # Each archive member pulled in starts a line: archive(member), then why it was.
    for line in text[:memory].split("\n"):
        found = re.match(r"(\S.*?\.a)\(([^()\s]+)\)(?:\s|$)", line)
        if found:
            inputs.append((absolute(found.group(1)), found.group(2)))
    for line in text[loads:].split("\n"):
        if line.startswith("LOAD "):
            path = line[len("LOAD "):].strip()
            if path in LINKER_MADE:
                continue
            path = absolute(path)
            if not os.path.isfile(path):
                fail(f"{map_path} names {path}, which is no file")
            with open(path, "rb") as f:
                if f.read(8) == b"!<arch>\n":
                    continue  # an archive: the members it gave are listed above
            inputs.append((path, None))
    return inputs


class Objects:
    """What the target's objdump says of objects and archives, read once per file."""

    def __init__(self, objdump):
        self.objdump = objdump
        self.cache = {}

    def _members(self, path, option):
        """objdump's report on each object of a file (an archive's members, or the one object):
        {member or None: lines}."""
        key = (path, option)
        if key not in self.cache:
            result = subprocess.run([self.objdump, *option.split(), path], capture_output=True,
                                    text=True, errors="replace")
            # The line tables' statements are of no interest, and by far their biggest part.
            output = re.sub(r"\n  \[0x[^\n]*", "", result.stdout)
            if result.returncode != 0:
                fail(f"{self.objdump} cannot read {path}: {result.stderr.strip()}")
            members, current = {}, []
            archive = output.lstrip().startswith("In archive")
            for line in output.split("\n"):
                found = re.match(r"(\S.*?):\s+file format ", line)
                if found:
                    current = members.setdefault(found.group(1) if archive else None, [])
                else:
                    current.append(line)
            self.cache[key] = members
        members = self.cache[key]
        return members

    def report(self, path, member, option):
        members = self._members(path, option)
        if member not in members:
            fail(f"{self.objdump} shows no {member} in {path}")
        return members[member]

    def sources(self, path, member):
        """Every file the line tables of the member's debug information name, headers
        included: absolute paths, or paths from the folder it was compiled in."""
        files, directories, table = [], {}, None
        for line in self.report(path, member, "--dwarf=rawline"):
            if line.startswith(" The Directory Table"):
                directories = {}  # each line table has its own
                table = directories
            elif line.startswith(" The File Name Table"):
                table = files
            elif line.startswith(" Line Number Statements") or not line.strip():
                table = None
            elif table is not None and re.match(r"\s+\d+\t", line):
                # Entry, then (DWARF 5) directory and name, each maybe "(indirect ...): value".
                fields = [re.sub(r"^\([^)]*\):\s*", "", field).strip()
                          for field in line.strip().split("\t")]
                if table is directories:
                    directories[fields[0]] = fields[-1]
                elif len(fields) >= 3 and fields[-1] != "<built-in>":
                    name = fields[-1]
                    if not os.path.isabs(name) and fields[1] != "0":
                        name = os.path.join(directories.get(fields[1], ""), name)
                    files.append(os.path.normpath(name))
        return files

    def is_import_entry(self, path, member):
        """An import library's entry for one function of a Windows DLL: import data only (the
        .idata sections), and at most the few bytes of a jump to it."""
        sections = []
        for line in self.report(path, member, "-h"):
            found = re.match(r"\s*\d+\s+(\S+)\s+([0-9a-f]+)\s", line)
            if found:
                sections.append((found.group(1), int(found.group(2), 16)))
        idata = [name for name, _ in sections if name.startswith(".idata$")]
        other = [(name, size) for name, size in sections if not name.startswith(".idata$")]
        return bool(idata) and all(name in (".text", ".data", ".bss") and
                                   (size <= 16 if name == ".text" else size == 0)
                                   for name, size in other)


def package_owners(paths):
    """The Debian package that installed each path ({path: package}); paths no package installed
    are left out."""
    if not paths:
        return {}
    result = subprocess.run(["dpkg-query", "-S", *sorted(paths)], capture_output=True, text=True)
    owners = {}
    for line in result.stdout.split("\n"):
        if line.startswith("diversion ") or ": " not in line:
            continue
        packages, _, path = line.partition(": ")
        owners[path.strip()] = packages.split(",")[0].strip().split(":")[0]
    return owners


def inside(path, folder):
    return os.path.commonpath([path, folder]) == folder


def trace(inputs, objects, deps, build, owners):
    """Where the linked inputs came from: {section: {source path: inputs built from it}}, and the
    Debian packages each section's inputs came from; an input nothing accounts for stops the
    build."""
    found = collections.defaultdict(lambda: collections.defaultdict(set))
    packages = collections.defaultdict(set)
    include = os.path.join(deps, "include")
    for path, member in inputs:
        described = f"{path}({member})" if member else path
        if inside(path, deps):
            name = os.path.basename(path)
            if os.path.dirname(path) != os.path.join(deps, "lib") or name not in DEPS_ARCHIVES:
                fail(f"{described} is linked, but no section of the notices covers it: name its "
                     "licence in DEPS_ARCHIVES of cmake/third_party_notices.py")
            found[DEPS_ARCHIVES[name]][member].add(described)
        elif inside(path, build):
            # The build's own code; the dependencies' headers in it are theirs.
            for source in objects.sources(path, member):
                if not os.path.isabs(source) or not inside(source, deps):
                    continue
                if not inside(source, include):
                    fail(f"{described} was compiled from {source}, which no section covers")
                relative = os.path.relpath(source, deps)
                folder = relative.split(os.sep)[1]
                if folder not in DEPS_HEADERS:
                    fail(f"{described} was compiled with the header {source}, but no section of "
                         "the notices covers it: name its licence in DEPS_HEADERS of "
                         "cmake/third_party_notices.py")
                found[DEPS_HEADERS[folder]][relative].add(described)
        else:
            package = owners.get(path) or owners.get(os.path.realpath(path))
            kind = DEBIAN_PACKAGES.get(package)
            if kind is None:
                fail(f"{described} is linked, from " +
                     (f"the Debian package {package}" if package else "no Debian package") +
                     ", but no section of the notices covers it: name it in DEBIAN_PACKAGES of "
                     "cmake/third_party_notices.py")
            for section, source in debian_sources(kind, path, member, described, objects):
                found[section][source].add(described)
                packages[section].add(package)
    return found, packages


def debian_sources(kind, path, member, described, objects):
    """The sections and source paths of an input from a Debian package for the target."""
    if kind == "mingw-w64":
        # The files of mingw-w64's source tree it was compiled from (relative paths: the
        # package's headers, as installed, are absolute), its own headers among them.
        units = [source for source in objects.sources(path, member) if not os.path.isabs(source)]
        for source in units:
            if source.startswith("mingw-w64-libraries/winpthreads/"):
                yield "winpthreads", source
            elif source.startswith("mingw-w64-crt/"):
                yield "mingw-w64-crt", source
            else:
                fail(f"{described} is compiled from {source}, which no section covers")
        if not units:
            if not (member and objects.is_import_entry(path, member)):
                fail(f"{described} is linked, but neither names its source file nor is an "
                     "import entry: its licence is unknown")
            # Made from the definitions of the DLL's exports, which are mingw-w64's.
            library = re.sub(r"^lib|\.a$", "", os.path.basename(path))
            yield "mingw-w64-crt", f"mingw-w64-crt/lib-common/{library}.def"
    elif kind == "zlib":
        if not member:
            fail(f"{described} is no member of zlib's library")
        yield "zlib", re.sub(r"\.o$", ".c", member)  # its sources lie side by side
    else:
        if os.path.basename(path) not in GCC_RUNTIME:
            fail(f"{described} is linked, but it is no GCC runtime library under the runtime "
                 "library exception: its licence needs a section of its own")
        if member in GCC_FOREIGN:
            fail(f"{described} is linked: it holds {GCC_FOREIGN[member]}, which needs a "
                 "section of its own in the notices")
        yield "gcc", os.path.basename(path) + (f"({member})" if member else "")


# ---- Debian's machine-readable copyright files ---------------------------------------------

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


def machine_readable(text):
    return text.startswith("Format: ") and "copyright-format" in text.split("\n", 1)[0]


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
    format says) with the paths each governs, in the file's order, and the stand-alone licences
    they name without text."""
    parsed = paragraphs(text)
    files = [p for p in parsed if "Files" in p]
    standalone = {p["License"].split("\n")[0].strip(): p["License"] for p in parsed
                  if "Files" not in p and "License" in p}
    governed = collections.defaultdict(list)
    for path in paths:
        governing = [i for i, p in enumerate(files) if any(matches(f, path) for f in p["Files"].split())]
        if not governing:
            fail(f"no paragraph of the copyright file covers {path}")
        governed[governing[-1]].append(path)
    chosen = [(files[i], governed[i]) for i in sorted(governed)]
    needed = []
    for p, _ in chosen:
        name, *body = p["License"].split("\n")
        if not body:
            for part in re.split(r"\s+(?:and|or)\s+", name.strip()):
                if part not in standalone:
                    fail(f"the licence {part} has no text in the copyright file")
                if part not in needed:
                    needed.append(part)
    return chosen, [standalone[name] for name in needed]


def render_dep5(text, holders, order):
    """The paragraphs governing the files of `holders` ({path: executables holding it}), the
    executables in `order`."""
    chosen, licences = governing_paragraphs(text, sorted(holders))
    out = []
    for p, paths in chosen:
        name, *body = p["License"].split("\n")
        # Only the patterns that cover the linked files: the paragraph may list many others.
        covering = [f for f in p["Files"].split() if any(matches(f, path) for path in paths)]
        out.append("Files: " + " ".join(covering))
        out.append("In: " + ", ".join(sorted(set().union(*(holders[path] for path in paths)),
                                             key=order.index)))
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


def gcc_notice(text):
    """GCC's copyright statement, which of its libraries the runtime library exception covers,
    and the exception itself, from the (free-form) copyright file of Debian's GCC packages."""
    parts = []
    for start, middle, end in GCC_MARKERS:
        first = text.find(start)
        last = text.find(end, text.find(middle, first))
        if first < 0 or last < 0:
            fail(f"GCC's copyright file has no text from {start!r} to {end!r}")
        parts.append(text[first:last + len(end)].strip("\n"))
    return "\n\n".join(parts)


def package_source(package):
    version = subprocess.run(["dpkg-query", "-W", "-f=${Version}", package],
                             capture_output=True, text=True).stdout.strip()
    if not version:
        fail(f"the Debian package {package} is not installed")
    return f"Debian package {package} {version}"


# ---- The notices ---------------------------------------------------------------------------

def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--output", required=True)
    parser.add_argument("--objdump", required=True)
    parser.add_argument("--deps", required=True)
    parser.add_argument("--build", required=True)
    parser.add_argument("--not-covered", action="append", default=[])
    parser.add_argument("shipped", nargs="+", metavar="TARGET=FILE=LINK_MAP")
    args = parser.parse_args()
    deps, build = os.path.realpath(args.deps), os.path.realpath(args.build)
    objects = Objects(args.objdump)

    shipped, inputs = [], {}
    for argument in args.shipped:
        target, name, link_map = argument.split("=", 2)
        shipped.append((target, name))
        inputs[name] = linked_inputs(link_map, build)
    system = {path for found in inputs.values() for path, _ in found
              if not inside(path, build) and not inside(path, deps)}
    owners = package_owners(system | {os.path.realpath(path) for path in system})
    # {section: {source path: executables holding it}}, and the packages each section came from.
    holders = collections.defaultdict(lambda: collections.defaultdict(set))
    packages = collections.defaultdict(set)
    for name, found in inputs.items():
        sections, from_packages = trace(found, objects, deps, build, owners)
        for section, sources in sections.items():
            for source in sources:
                holders[section][source].add(name)
        for section, names in from_packages.items():
            packages[section] |= names

    lines = ["Third-party notices for Zorv for Windows", "",
             "Zorv for Windows ships these executables:"]
    width = max(len(name) for _, name in shipped)
    lines += [f"  {name.ljust(width)}  {ROLES.get(target, '')}".rstrip() for target, name in shipped]
    lines += ["",
              "They contain the third-party code below, each part used under the licence",
              "reproduced in its section. \"In:\" names the executables that contain it."]
    for name in args.not_covered:
        lines += ["", f"{name} ships as its vendor made it: these notices do not cover it."]
    lines.append("")
    licenses = os.path.join(deps, "share", "licenses")
    for section, sources in sorted(holders.items(), key=lambda item: list(SECTIONS).index(item[0])):
        heading, use = SECTIONS[section]
        order = [name for _, name in shipped]
        held_by = sorted(set().union(*sources.values()), key=order.index)
        if section in packages:
            source = "; ".join(package_source(package) for package in sorted(packages[section]))
            texts = list(dict.fromkeys(read(f"/usr/share/doc/{package}/copyright")
                                       for package in sorted(packages[section])))
            if len(texts) != 1:
                fail(f"the packages of {heading} have copyright files that differ")
            text = texts[0]
        else:
            folder = os.path.join(licenses, section)
            text = read(os.path.join(folder, "LICENSE"))
            source = read(os.path.join(folder, "source")).strip()
        if section == "gcc":
            body = gcc_notice(text)
        elif machine_readable(text):
            body = render_dep5(text, sources, order)
        else:
            body = text
        lines += [RULE, heading, RULE, textwrap.fill(f"Used for: {use}", 78, subsequent_indent="  "),
                  f"In: {', '.join(held_by)}",
                  f"From: {source}", "", body.strip("\n"), ""]
    # Windows' own text editors expect CRLF line ends.
    with open(args.output, "w", encoding="utf-8", newline="\r\n") as f:
        f.write("\n".join(lines))


if __name__ == "__main__":
    main()
