"""The Debian package: its fields, files and metadata, and the program run from its unpacked files."""
import configparser
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ElementTree

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from harness import (DevelopmentService, Display, Session, SessionBus, free_port, program_env,  # noqa: E402
                     wait_until)

PACKAGES = os.environ.get("ZORV_PACKAGES_DIR", "")
SERVICE_BASE_URL = os.environ.get("ZORV_SERVICE_BASE_URL", "")
DEB_NAME = "zorv-desktop_0.1.0_amd64.deb"
PROGRAM_DIR = "usr/lib/zorv-desktop"
ICON_SIZES = (16, 24, 32, 48, 64, 256)
DESKTOP_ENTRY = "usr/share/applications/app.zorv.desktop.desktop"
METAINFO = "usr/share/metainfo/app.zorv.desktop.metainfo.xml"


def run(*command, **options):
    return subprocess.run(command, capture_output=True, text=True, **options)


def unpacked(deb, test):
    """The package's files, unpacked into a scratch folder removed after the test class."""
    folder = tempfile.mkdtemp(prefix="zorv-package-")
    test.addClassCleanup(shutil.rmtree, folder, ignore_errors=True)
    subprocess.run(["dpkg-deb", "-x", deb, folder], check=True)
    return folder


def the_package(kind):
    folder = os.path.join(PACKAGES, kind)
    names = sorted(os.listdir(folder))
    assert names == [DEB_NAME], f"{folder} holds {names}, not the one package {DEB_NAME}"
    return os.path.join(folder, DEB_NAME)


def desktop_entry(root):
    parser = configparser.ConfigParser(interpolation=None)
    parser.optionxform = str  # keys are case-sensitive
    parser.read(os.path.join(root, DESKTOP_ENTRY), encoding="utf-8")
    return parser["Desktop Entry"]


def png_size(path):
    with open(path, "rb") as f:
        header = f.read(24)
    assert header[:8] == b"\x89PNG\r\n\x1a\n", path
    return struct.unpack(">II", header[16:24])


def owning_package(library):
    """The installed Debian package that holds a shared library, found by its soname."""
    for line in run("ldconfig", "-p").stdout.splitlines():
        name, _, path = line.strip().partition(" => ")
        if name.split(" ")[0] == library and "x86-64" in name:
            owner = run("dpkg-query", "-S", os.path.realpath(path)).stdout or \
                run("dpkg-query", "-S", path).stdout
            return owner.split(":")[0]
    raise AssertionError(f"{library} is not a known library")


def dep5_paragraphs(path):
    """The paragraphs of a machine-readable copyright file, each a dict of its fields (a field's
    continuation lines kept, without their leading space)."""
    with open(path, encoding="utf-8") as f:
        blocks = [block for block in re.split(r"\n\s*\n", f.read().strip()) if block]
    paragraphs = []
    for block in blocks:
        fields, name = {}, None
        for line in block.split("\n"):
            if line[:1] in (" ", "\t") and name:
                fields[name] += "\n" + line.strip()
            else:
                name, _, value = line.partition(":")
                fields[name] = value.strip()
        paragraphs.append(fields)
    return paragraphs


class ProductionPackage(unittest.TestCase):
    """The package scripts/package.sh builds by default, aimed at the production service."""

    @classmethod
    def setUpClass(cls):
        cls.deb = the_package("production")
        cls.root = unpacked(cls.deb, cls)
        cls.program = os.path.join(cls.root, PROGRAM_DIR, "zorv-desktop")
        fields = run("dpkg-deb", "-f", cls.deb).stdout
        cls.fields = dict(re.findall(r"^([A-Za-z-]+): ?(.*(?:\n .*)*)", fields, re.M))

    def test_control_fields(self):
        expected = {
            "Package": "zorv-desktop",
            "Version": "0.1.0",
            "Architecture": "amd64",
            "Maintainer": "Zorv <support@zorv.app>",
            "Section": "net",
            "Priority": "optional",
            "Homepage": "https://zorv.app",
        }
        for field, value in expected.items():
            with self.subTest(field=field):
                self.assertEqual(self.fields.get(field), value)
        self.assertEqual(sorted(self.fields), sorted([*expected, "Installed-Size", "Depends",
                                                      "Description"]))
        summary, *long_lines = self.fields["Description"].split("\n")
        self.assertEqual(summary, "Zorv 桌面端 — 文件分享与本地端口转发")
        long_description = " ".join(line.strip() for line in long_lines)
        self.assertIn("file sharing and local port forwarding", long_description)
        self.assertIn("/usr/lib/zorv-desktop/resources/zorv.exe", long_description)
        # Installed-Size is in KiB and covers at least the program.
        self.assertGreaterEqual(int(self.fields["Installed-Size"]) * 1024,
                                os.path.getsize(self.program))

    def test_depends_are_the_packages_of_the_libraries_the_program_loads(self):
        dynamic = run("readelf", "-d", self.program).stdout
        needed = re.findall(r"\(NEEDED\)\s+Shared library: \[(.+)\]", dynamic)
        self.assertIn("libwebkit2gtk-4.1.so.0", needed)
        depends = {}
        for item in self.fields["Depends"].split(", "):
            name, _, version = item.partition(" ")
            depends[name] = version
        self.assertEqual(sorted(depends), sorted({owning_package(lib) for lib in needed}))
        # Versioned where the libraries' symbol files say so: the build's libraries, not the
        # development packages, and not typed by hand.
        for name in ("libc6", "libstdc++6", "libgtk-3-0", "libwebkit2gtk-4.1-0", "libcurl4"):
            with self.subTest(package=name):
                self.assertRegex(depends[name], r"^\(>= [0-9][^)]*\)$")

    def test_file_list(self):
        listing = run("dpkg-deb", "-c", self.deb).stdout.splitlines()
        entries = {}
        for line in listing:
            mode, owner, _size, _day, _time, path = line.split(None, 5)
            entries[path.split(" -> ")[0].lstrip(".")] = (mode, owner, path.partition(" -> ")[2])
        files = {path: entry for path, entry in entries.items() if not entry[0].startswith("d")}
        icons = {f"/usr/share/icons/hicolor/{n}x{n}/apps/app.zorv.desktop.png": ("-rw-r--r--", "")
                 for n in ICON_SIZES}
        expected = {
            "/usr/bin/zorv-desktop": ("lrwxrwxrwx", "../lib/zorv-desktop/zorv-desktop"),
            "/usr/lib/zorv-desktop/zorv-desktop": ("-rwxr-xr-x", ""),
            "/usr/share/applications/app.zorv.desktop.desktop": ("-rw-r--r--", ""),
            "/usr/share/Thunar/sendto/app.zorv.desktop.desktop": ("-rw-r--r--", ""),
            "/usr/share/kio/servicemenus/app.zorv.desktop.desktop": ("-rw-r--r--", ""),
            "/usr/share/metainfo/app.zorv.desktop.metainfo.xml": ("-rw-r--r--", ""),
            "/usr/share/man/man1/zorv-desktop.1.gz": ("-rw-r--r--", ""),
            "/usr/share/doc/zorv-desktop/copyright": ("-rw-r--r--", ""),
            "/usr/share/doc/zorv-desktop/changelog.gz": ("-rw-r--r--", ""),
            **icons,
        }
        self.assertEqual({path: (mode, target) for path, (mode, _, target) in files.items()},
                         expected)
        # The companion's folder ships empty: the companion is put in place when deploying.
        self.assertEqual(entries.get("/usr/lib/zorv-desktop/resources/", ("",))[0], "drwxr-xr-x")
        self.assertEqual({owner for _, owner, _ in entries.values()}, {"root/root"})
        for n in ICON_SIZES:
            with self.subTest(icon=n):
                self.assertEqual(png_size(os.path.join(
                    self.root, f"usr/share/icons/hicolor/{n}x{n}/apps/app.zorv.desktop.png")), (n, n))

    def test_the_program_is_the_stripped_production_build(self):
        with open(self.program, "rb") as f:
            binary = f.read()
        self.assertIn(b"https://api.zorv.app\0", binary)
        if SERVICE_BASE_URL not in ("", "https://api.zorv.app"):
            # Not the service this test build is aimed at.
            self.assertNotIn(SERVICE_BASE_URL.encode() + b"\0", binary)
        self.assertNotIn(".debug_info", run("readelf", "-S", self.program).stdout)

    def test_version_is_answered_without_a_display(self):
        env = {key: value for key, value in os.environ.items()
               if key not in ("DISPLAY", "WAYLAND_DISPLAY")}
        command = os.path.join(self.root, "usr/bin/zorv-desktop")
        answer = run(command, "--version", env=env, timeout=10)
        self.assertEqual((answer.returncode, answer.stdout, answer.stderr), (0, "Zorv 0.1.0\n", ""))
        self.assertEqual(answer.stdout.split()[1], self.fields["Version"])
        # A failed write is not a success.
        with open("/dev/full", "w") as full:
            failed = subprocess.run([command, "--version"], env=env, stdout=full, timeout=10)
        self.assertEqual(failed.returncode, 1)

    def test_desktop_entry(self):
        path = os.path.join(self.root, DESKTOP_ENTRY)
        validation = run("desktop-file-validate", path)
        self.assertEqual((validation.returncode, validation.stdout + validation.stderr), (0, ""))
        entry = desktop_entry(self.root)
        self.assertEqual(entry["Name"], "Zorv")
        self.assertEqual(entry["Comment"], "Share files and forward a local port to a public URL")
        self.assertEqual(entry["Comment[zh_CN]"], "文件分享与本地端口转发")
        # Files and folders from "Open with" arrive as addresses, the field code unquoted; no MIME
        # type would make the program the default for folders or unknown files.
        self.assertEqual(entry["Exec"], "zorv-desktop %U")
        self.assertNotIn("MimeType", entry)
        self.assertEqual(entry["Categories"], "Network;FileTransfer;")
        self.assertEqual(entry["StartupWMClass"], "app.zorv.desktop")
        self.assertTrue(os.path.exists(os.path.join(
            self.root, "usr/share/icons/hicolor/256x256/apps", entry["Icon"] + ".png")))

    def test_the_file_managers_offer_to_share_files_and_folders(self):
        def entry(path, group):
            parser = configparser.ConfigParser(interpolation=None)
            parser.optionxform = str
            parser.read(os.path.join(self.root, path), encoding="utf-8")
            return parser[group]

        thunar = "usr/share/Thunar/sendto/app.zorv.desktop.desktop"
        validation = run("desktop-file-validate", os.path.join(self.root, thunar))
        self.assertEqual((validation.returncode, validation.stdout + validation.stderr), (0, ""))
        self.assertEqual(entry(thunar, "Desktop Entry")["Exec"], "zorv-desktop %F")
        self.assertNotIn("MimeType", entry(thunar, "Desktop Entry"))  # every file and folder

        dolphin = "usr/share/kio/servicemenus/app.zorv.desktop.desktop"
        menu = entry(dolphin, "Desktop Entry")
        self.assertEqual(menu["Type"], "Service")
        self.assertEqual(set(filter(None, menu["MimeType"].split(";"))), {"all/allfiles", "inode/directory"})
        action = entry(dolphin, "Desktop Action " + menu["Actions"].rstrip(";"))
        self.assertEqual((action["Name"], action["Name[zh_CN]"], action["Exec"]),
                         ("Share with Zorv", "用 Zorv 分享", "zorv-desktop %F"))

    def test_metainfo(self):
        path = os.path.join(self.root, METAINFO)
        validation = run("appstreamcli", "validate", "--no-net", "--pedantic", path)
        self.assertEqual(validation.returncode, 0, validation.stdout + validation.stderr)
        self.assertNotRegex(validation.stdout, r"(?m)^[EWI]: ")
        component = ElementTree.parse(path).getroot()
        self.assertEqual(component.findtext("id"), "app.zorv.desktop")
        self.assertEqual(component.findtext("launchable"), os.path.basename(DESKTOP_ENTRY))
        self.assertEqual(component.find("releases/release").get("version"), self.fields["Version"])
        description = " ".join("".join(component.find("description").itertext()).split())
        self.assertIn(self.fields["Description"].split("\n")[0], description)

    def test_copyright_is_machine_readable_and_names_the_code_compiled_in(self):
        header, *paragraphs = dep5_paragraphs(
            os.path.join(self.root, "usr/share/doc/zorv-desktop/copyright"))
        self.assertEqual(header.get("Format"),
                         "https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/")
        files = [p for p in paragraphs if "Files" in p]
        licences = {p["License"].split("\n")[0]: p["License"] for p in paragraphs
                    if "Files" not in p}
        # Every licence a file paragraph names has its text, there or in a paragraph of its own.
        for paragraph in files:
            with self.subTest(files=paragraph["Files"]):
                self.assertTrue(paragraph.get("Copyright"))
                name, _, text = paragraph["License"].partition("\n")
                self.assertTrue(text or len(licences.get(name, "").split("\n")) > 1, name)
        self.assertEqual(files[0]["Files"], "*")
        # nlohmann/json is a header-only library: always compiled in, under the holders Debian's
        # package names for its headers.
        json = [p for p in files if "nlohmann" in p["Files"]]
        self.assertEqual(len(json), 1)
        self.assertEqual(json[0]["License"], "Expat")
        self.assertIn("Permission is hereby granted, free of charge", licences["Expat"])
        for paragraph in dep5_paragraphs("/usr/share/doc/nlohmann-json3-dev/copyright"):
            if paragraph.get("Files", "").startswith(("*", "include/")):
                for holder in paragraph["Copyright"].split("\n"):
                    with self.subTest(holder=holder):
                        self.assertIn(re.sub(r"^[0-9, -]+", "", holder), json[0]["Copyright"])
        # The QR Code generator is named when it is compiled in; loaded as the system's shared
        # library it is under its own package's copyright file.
        dynamic = run("readelf", "-d", self.program).stdout
        if "libqrcodegencpp.so" not in dynamic:
            qr = [p for p in files if "Nayuki" in p["Copyright"]]
            self.assertEqual([p["License"] for p in qr], ["Expat"])
        # The library the QR codes came from before, under the LGPL, is not linked.
        self.assertNotIn("qrencode", dynamic)

    def test_lintian_finds_no_errors_or_warnings(self):
        report = run("lintian", "--fail-on", "error,warning", self.deb)
        self.assertEqual(report.returncode, 0, report.stdout + report.stderr)
        self.assertNotRegex(report.stdout, r"(?m)^[EW]: ")


@unittest.skipUnless(SERVICE_BASE_URL.startswith("http://127.0.0.1:"),
                     "the build's service base URL is not loopback")
class InstalledProgram(unittest.TestCase):
    """The package made from this build, unpacked and run under Xvfb as it lies in the package."""

    STAND_IN = ("#!/bin/sh\n"
                "# Stand-in companion: records how it was started and reports its tunnel.\n"
                "printf '%s\\n' \"$*\" \"${ZORV_TOKEN:+token}\" > \"$(dirname \"$0\")/started\"\n"
                "echo 'tunnel: http://installed.localhost:9'\n"
                "exec sleep 600\n")

    @classmethod
    def setUpClass(cls):
        cls.root = unpacked(the_package("this-build"), cls)
        cls.resources = os.path.join(cls.root, PROGRAM_DIR, "resources")
        companion = os.path.join(cls.resources, "zorv.exe")
        with open(companion, "w") as f:
            f.write(cls.STAND_IN)
        os.chmod(companion, 0o755)
        cls.display = Display()
        cls.addClassCleanup(cls.display.close)

    def test_the_command_on_the_path_shows_the_page_and_finds_its_companion(self):
        service = DevelopmentService()
        self.addCleanup(service.close)
        config = os.path.join(tempfile.mkdtemp(prefix="zorv-package-config-"), "config.json")
        # Started through the link in usr/bin, as a user's command would be.
        s = Session(self.display, {"ZORV_CONFIG": config},
                    binary=os.path.join(self.root, "usr/bin/zorv-desktop"))
        self.addCleanup(s.close)
        self.assertEqual(s.script("return location.href"), "zorv://localhost/index.html")
        self.assertEqual(s.script("return document.title"), "Zorv")
        wait_until(lambda: s.script("return !!document.getElementById('login-hint')"),
                   what="the logged-out page")
        s.screenshot("installed-program.png")

        # The window's class is what the desktop entry names, so the window groups under it.
        env = program_env(self.display)
        windows = run("xdotool", "search", "--onlyvisible", "--pid", str(s.program_pid),
                      env=env).stdout.split()
        self.assertEqual(len(windows), 1)
        wm_class = run("xprop", "-id", windows[0], "WM_CLASS", env=env).stdout
        instance = re.fullmatch(r'WM_CLASS\(STRING\) = "([^"]*)", "[^"]*"\n', wm_class).group(1)
        self.assertEqual(instance, desktop_entry(self.root)["StartupWMClass"])

        self.assertEqual(s.call("login", {"email": "demo@zorv.dev", "password": "demo1234"}),
                         ("ok", "demo@zorv.dev"))
        port = free_port()
        self.assertEqual(s.call("start_tunnel", {"port": port}),
                         ("ok", {"code": "installed", "url": "http://installed.localhost:9"}))
        with open(os.path.join(self.resources, "started")) as f:
            self.assertEqual(f.read(), f"tunnel {port}\ntoken\n")
        self.assertEqual(s.call("stop_tunnel"), ("ok", None))
        self.assertEqual(s.call("tunnel_status"), ("ok", None))

    def test_a_file_opened_through_the_desktop_entry_reaches_the_running_window(self):
        bus = SessionBus()
        self.addCleanup(bus.close)
        config = os.path.join(tempfile.mkdtemp(prefix="zorv-package-config-"), "config.json")
        s = Session(self.display, {"ZORV_CONFIG": config, "DBUS_SESSION_BUS_ADDRESS": bus.address},
                    binary=os.path.join(self.root, "usr/bin/zorv-desktop"))
        self.addCleanup(s.close)
        wait_until(lambda: s.script("return !!document.getElementById('login-hint')"),
                   what="the logged-out page")
        folder = tempfile.mkdtemp(prefix="zorv-package-open-")
        path = os.path.join(folder, "季度 报告.txt")
        with open(path, "w", encoding="utf-8") as f:
            f.write("numbers")
        # "Open with" as a file manager does it: the desktop entry launched with the file, its
        # command found on the PATH.
        env = program_env(self.display, {
            "DBUS_SESSION_BUS_ADDRESS": bus.address,
            "PATH": os.path.join(self.root, "usr/bin") + os.pathsep + os.environ["PATH"]})
        launched = run("gio", "launch", os.path.join(self.root, DESKTOP_ENTRY), path, env=env, timeout=30)
        self.assertEqual(launched.returncode, 0, launched.stderr)
        wait_until(lambda: s.text("#pending-names") == "季度 报告.txt", timeout=20,
                   what="the file as the pending share")
        self.assertEqual(len(run("xdotool", "search", "--onlyvisible", "--class", "app.zorv.desktop",
                                 env=env).stdout.split()), 1)
