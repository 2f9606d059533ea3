"""The Windows installer under Wine, installed and uninstalled silently in the test run's Wine
prefix (WINEPREFIX): per user and per machine, the WebView2 runtime's provisioning from a loopback
server, what Explorer offers on files and folders (Send To, the verb of the install's mode), an
upgrade while a program of the install folder runs, what an uninstall keeps, one install per user
across modes, versions and folders, the elevated relaunch, files in use at uninstall, and what the
installer refuses.

    installer_test.py SETUP.exe STANDIN.exe NSI [TEST...] -- MAKENSIS ARGUMENT...

TEST names the test classes or methods to run (unittest's names), all when none is given.

SETUP.exe is the test build's installer. Installers whose WebView2 bootstrapper address is the
test's loopback server are made from the same shipped files with the build's makensis arguments.
Run plainly, the uninstaller starts a copy of itself and returns at once, so its end is awaited by
watching for its work to be done; run as its uninstall entry says, it waits and its exit code is
the work's. Exit codes are read in full by STANDIN's `run`, as a command prompt would (Wine gives
Linux only their low 8 bits). Wine's user is an administrator: the test builds let the
environment say otherwise (ZORV_TEST_ACCOUNT_TYPE, ZORV_TEST_ELEVATED_ACCOUNT_TYPE). The stand-in bootstrapper is
served signed as Microsoft's is, by a "Microsoft Corporation" certificate of a test authority the
test run's prefix trusts.
"""
import getpass
import http.server
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import code_signing
from wine_display import WineDisplay

SETUP, STANDIN, NSI = sys.argv[1:4]
MAKENSIS = sys.argv[sys.argv.index("--") + 1:]
sys.argv[1:] = sys.argv[4:sys.argv.index("--")]
HELPER = next(argument[len("-DHELPER="):] for argument in MAKENSIS if argument.startswith("-DHELPER="))
DRIVE_C = os.path.join(os.environ.get("WINEPREFIX", os.path.expanduser("~/.wine")), "drive_c")
USER_DIR = os.path.join(DRIVE_C, "users", getpass.getuser())
PER_USER = os.path.join(USER_DIR, "AppData", "Local", "Programs", "Zorv")
PER_MACHINE = os.path.join(DRIVE_C, "Program Files", "Zorv")
USER_SHORTCUT = os.path.join(USER_DIR, "AppData", "Roaming", "Microsoft", "Windows", "Start Menu", "Programs",
                             "Zorv.lnk")
MACHINE_SHORTCUT = os.path.join(DRIVE_C, "ProgramData", "Microsoft", "Windows", "Start Menu", "Programs", "Zorv.lnk")
CONFIG = os.path.join(USER_DIR, ".config", "zorv", "config.json")
WEB_DATA = os.path.join(USER_DIR, "AppData", "Local", "app.zorv.desktop")
ENTRY = r"Software\Microsoft\Windows\CurrentVersion\Uninstall\zorv-desktop"
MACHINE_DESKTOP_SHORTCUT = os.path.join(DRIVE_C, "users", "Public", "Desktop", "Zorv.lnk")
PENDING = r"HKLM\System\CurrentControlSet\Control\Session Manager"
OTHER_FOLDERS = [os.path.join(DRIVE_C, *parts) for parts in (("My Apps",), ("Tools",), ("Foreign",), ("Empty",))]
RUNTIME_CLIENT = r"HKCU\Software\Microsoft\EdgeUpdate\Clients\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}"
MACHINE_RUNTIME_CLIENT = "HKLM" + RUNTIME_CLIENT[len("HKCU"):]
SEND_TO_SHORTCUT = os.path.join(USER_DIR, "AppData", "Roaming", "Microsoft", "Windows", "SendTo", "Zorv.lnk")
# Explorer's verb on every file and on every folder, under HKCU or HKLM.
SHARE_VERBS = (r"Software\Classes\*\shell\app.zorv.desktop", r"Software\Classes\Directory\shell\app.zorv.desktop")


def wine(*arguments, env=None):
    # Output through files, not pipes: Wine's helper processes (explorer, rpcss) a program starts
    # inherit them and would keep a pipe open for many seconds after the program has ended.
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        result = subprocess.run(["wine", *arguments], stdout=out, stderr=err, timeout=180, env=env)
        out.seek(0)
        err.seek(0)
        return subprocess.CompletedProcess(result.args, result.returncode, out.read(), err.read())


def registry_key(key):
    """The string and DWORD values of KEY ("HKCU\\...") and of its subkeys, by the subkey's path
    below KEY ("" for KEY itself; "@" names a default value), or None when there is no KEY. Read
    from an export: `reg query` prints through the console's code page, which loses Chinese text."""
    exported = tempfile.NamedTemporaryFile(suffix=".reg", delete=False)
    exported.close()
    try:
        if wine("reg", "export", key, windows_path(exported.name), "/y", "/reg:64").returncode != 0:
            return None
        with open(exported.name, encoding="utf-16") as f:
            text = f.read()
    finally:
        os.remove(exported.name)
    keys = {}
    top = values = None
    for line in text.splitlines():
        header = re.match(r"^\[(.*)\]$", line)
        if header:
            top = top or header.group(1)
            values = keys.setdefault(header.group(1)[len(top) + 1:], {})
            continue
        value = re.match(r'^(@|"(?:[^"\\]|\\.)*")=(.*)$', line)
        if value and values is not None:
            name, data = value.group(1).strip('"'), value.group(2)
            if data.startswith("dword:"):
                values[name] = hex(int(data[6:], 16))
            elif data.startswith('"'):
                values[name] = re.sub(r"\\(.)", r"\1", data[1:-1])
    return keys


def uninstall_entry(root):
    """The uninstall entry's values under ROOT, or None."""
    entry = registry_key(root + "\\" + ENTRY)
    return entry[""] if entry else None


def share_verbs(root):
    """Explorer's verbs of the program under ROOT, the files' then the folders' (None when missing)."""
    return [registry_key(root + "\\" + key) for key in SHARE_VERBS]


def remove_explorer_entries():
    """Removes the Send To shortcut and the verbs of both modes that a test may have left, with one
    registry import."""
    if os.path.exists(SEND_TO_SHORTCUT):
        os.remove(SEND_TO_SHORTCUT)
    removal = tempfile.NamedTemporaryFile("w", encoding="utf-16", suffix=".reg", delete=False)
    with removal:
        removal.write("Windows Registry Editor Version 5.00\n\n")
        for root in ("HKEY_CURRENT_USER", "HKEY_LOCAL_MACHINE"):
            for key in SHARE_VERBS:
                removal.write(f"[-{root}\\{key}]\n\n")
    try:
        wine("reg", "import", windows_path(removal.name), "/reg:64")
    finally:
        os.remove(removal.name)


def shortcut_target(path):
    """The local path a shell link (.lnk) points at, read from its LinkInfo."""
    with open(path, "rb") as f:
        link = f.read()
    flags = struct.unpack_from("<I", link, 0x14)[0]
    at = 0x4C
    if flags & 0x1:  # HasLinkTargetIDList
        at += 2 + struct.unpack_from("<H", link, at)[0]
    assert flags & 0x2, "the link has no LinkInfo"
    header_size, info_flags, _, local_path, _, suffix = struct.unpack_from("<4x6I", link, at)
    assert info_flags & 0x1, "the link's LinkInfo has no local path"
    if header_size >= 0x24:  # the Unicode forms
        local_path, suffix = struct.unpack_from("<2I", link, at + 0x1C)
        strings = [link[at + offset:].decode("utf-16-le", errors="replace") for offset in (local_path, suffix)]
    else:  # in the writer's code page: the paths of these tests are ASCII
        strings = [link[at + offset:].decode("utf-8", errors="replace") for offset in (local_path, suffix)]
    return "".join(string.split("\0", 1)[0] for string in strings)


def windows_path(path):
    return "Z:" + path.replace("/", "\\")


def run_command_line(line, env=None):
    """Runs LINE as typed at a command prompt (no quoting added) and returns its exit code."""
    command_file = tempfile.NamedTemporaryFile("w", encoding="utf-8", suffix=".txt", delete=False)
    with command_file:
        command_file.write(line)
    try:
        result = wine(STANDIN, "run", windows_path(command_file.name), env=env)
        return int(result.stdout.decode().strip())
    finally:
        os.remove(command_file.name)


def pending_renames():
    """The files and folders Windows removes at the next restart."""
    result = wine("reg", "query", PENDING, "/v", "PendingFileRenameOperations")
    for line in result.stdout.decode(errors="replace").splitlines():
        parts = line.split(None, 2)
        if len(parts) == 3 and parts[1] == "REG_MULTI_SZ":
            return [item[4:].rstrip("\\") for item in parts[2].split("\\0") if item.startswith("\\??\\")]
    return []


def folder_contents(folder):
    """Every file under FOLDER with its bytes, to tell whether anything changed."""
    contents = {}
    for parent, _, files in os.walk(folder):
        for name in files:
            with open(os.path.join(parent, name), "rb") as f:
                contents[os.path.relpath(os.path.join(parent, name), folder)] = f.read()
    return contents


RUNTIME_FOLDER = os.path.join(DRIVE_C, "EdgeWebView", "Application")


def set_runtime_version(version, client=RUNTIME_CLIENT, files=True):
    """Registers the runtime per user (or under `client`) as its updater does, its version and the
    folder holding <version>\\, with the runtime's client DLL there (without `files`, a runtime
    removed with its key left behind); None removes every registration, the machine-wide one the
    stand-in bootstrapper writes when elevated too."""
    if version is None:
        for key in (RUNTIME_CLIENT, MACHINE_RUNTIME_CLIENT):
            wine("reg", "delete", key, "/f", "/reg:32")
        shutil.rmtree(RUNTIME_FOLDER, ignore_errors=True)
        return
    dll = os.path.join(RUNTIME_FOLDER, version, "EBWebView", "x64", "EmbeddedBrowserWebView.dll")
    if files:
        os.makedirs(os.path.dirname(dll), exist_ok=True)
        open(dll, "wb").close()
    elif os.path.exists(dll):
        os.remove(dll)
    wine("reg", "add", client, "/v", "pv", "/d", version, "/f", "/reg:32")
    wine("reg", "add", client, "/v", "location", "/d", "C:\\EdgeWebView\\Application", "/f", "/reg:32")


def runtime_registration(client):
    result = wine("reg", "query", client, "/v", "pv", "/reg:32")
    return result.stdout.decode(errors="replace") if result.returncode == 0 else None


class Signatures:
    """The stand-in bootstrapper as Microsoft signs it, and signed or not in the ways that must keep
    it from being run; the test authorities' roots, one trusted by the test run's prefix."""

    def __init__(self, folder):
        trusted = code_signing.authority(folder, "trusted", "/CN=Zorv Test Root/O=Zorv Test")
        untrusted = code_signing.authority(folder, "untrusted", "/CN=Zorv Untrusted Root/O=Zorv Test")
        microsoft = "/C=US/ST=Washington/L=Redmond/O=Microsoft Corporation/CN=Microsoft Corporation"
        self.trusted = trusted

        def signed(name, subject, issuer):
            return code_signing.sign(STANDIN, os.path.join(folder, name + ".exe"),
                                     code_signing.signer(folder, name, subject, issuer), issuer)
        self.microsoft = signed("microsoft", microsoft, trusted)
        self.foreign = signed("foreign", "/CN=Zorv Test Signer/O=zorv", trusted)
        self.untrusted_microsoft = signed("untrusted-microsoft", microsoft, untrusted)
        self.tampered = os.path.join(folder, "tampered.exe")
        with open(self.microsoft, "rb") as f:
            body = bytearray(f.read())
        body[0x400] ^= 0xFF  # code, covered by the signature's digest
        with open(self.tampered, "wb") as f:
            f.write(body)
        self.unsigned = STANDIN


SIGNATURES = None
PKI_FOLDER = tempfile.mkdtemp(prefix="zorv-installer-pki-")


def setUpModule():
    global SIGNATURES
    SIGNATURES = Signatures(PKI_FOLDER)
    code_signing.trust(SIGNATURES.trusted)
    Bootstrapper.served = SIGNATURES.microsoft


def tearDownModule():
    code_signing.distrust(SIGNATURES.trusted)
    shutil.rmtree(PKI_FOLDER, ignore_errors=True)


def wait_until(predicate, timeout=60, what="condition"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.3)
    raise AssertionError(f"timed out waiting for {what}")


USER_TEMP = os.path.join(USER_DIR, "Temp")
USER_DIR_WINDOWS = "C:\\users\\" + getpass.getuser() + "\\"
STANDARD_USER = {"ZORV_TEST_ACCOUNT_TYPE": "User", "ZORV_TEST_ELEVATED_ACCOUNT_TYPE": "Admin"}
NO_RIGHTS = {"ZORV_TEST_ACCOUNT_TYPE": "User", "ZORV_TEST_ELEVATED_ACCOUNT_TYPE": "User"}


def program_of(command_line):
    """The program a Windows command line starts: its first word, quoted or not."""
    if command_line.startswith('"'):
        return command_line[1:].split('"', 1)[0]
    return command_line.split(" ", 1)[0]


class Watcher:
    """Calls `look` every `interval` seconds on a thread of its own, from `with` to its end."""
    interval = 0.05

    def __init__(self):
        self.done = threading.Event()
        self.thread = threading.Thread(target=self.watch, daemon=True)

    def watch(self):
        while not self.done.is_set():
            self.look()
            time.sleep(self.interval)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exception):
        self.done.set()
        self.thread.join()


class ProgramWatch(Watcher):
    """The programs of this test run's Wine prefix seen running while it watches: `samples`, each
    the command lines running at one moment."""

    def __init__(self):
        super().__init__()
        self.samples = []

    def running(self):
        prefix = "WINEPREFIX=" + os.environ["WINEPREFIX"]
        found = set()
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open(f"/proc/{pid}/environ", "rb") as f:
                    if prefix.encode() not in f.read().split(b"\0"):
                        continue
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    line = f.read().replace(b"\0", b" ").decode(errors="replace").strip()
            except OSError:
                continue
            if line:
                found.add(line)
        return found

    def look(self):
        self.samples.append(self.running())

    def seen(self, predicate):
        return [line for sample in self.samples for line in sample if predicate(line)]


class UninstallerSwapper(Watcher):
    """What a user's own program could do while an uninstall runs: every uninstall.exe that
    appears in the user's temporary folder is replaced (a new file renamed over it, as a running
    program's file can be) by RECORDER, which notes that it ran."""
    interval = 0.02

    def __init__(self, recorder):
        super().__init__()
        self.recorder = recorder
        self.swapped = []
        self.earlier = set(self.uninstallers())  # left behind by earlier uninstalls

    @staticmethod
    def uninstallers():
        for parent, _, files in os.walk(USER_TEMP):
            if "uninstall.exe" in files:
                yield os.path.join(parent, "uninstall.exe")

    def look(self):
        for path in self.uninstallers():
            if path not in self.swapped and path not in self.earlier:
                try:
                    shutil.copy(self.recorder, path + ".new")
                    os.replace(path + ".new", path)
                    self.swapped.append(path)
                except OSError:
                    pass


class Bootstrapper(http.server.BaseHTTPRequestHandler):
    """Serves the stand-in bootstrapper (the file `served`), or refuses when the server is told to."""
    refuse = False
    requests = []
    served = STANDIN

    def do_GET(self):
        type(self).requests.append(self.path)
        if type(self).refuse:
            self.send_error(503)
            return
        with open(type(self).served, "rb") as f:
            body = f.read()
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class InstallerTest(unittest.TestCase):
    """The loopback server of the stand-in bootstrapper and a scratch folder for the class's
    installers; for each test, the file the stand-in records its runs in (self.record) and the
    environment that names it (self.env)."""

    @classmethod
    def setUpClass(cls):
        cls.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Bootstrapper)
        threading.Thread(target=cls.server.serve_forever, daemon=True).start()
        cls.work = tempfile.mkdtemp(prefix="zorv-" + cls.__name__.lower() + "-")
        cls.url = f"http://127.0.0.1:{cls.server.server_port}/MicrosoftEdgeWebview2Setup.exe"

    @classmethod
    def tearDownClass(cls):
        cls.server.shutdown()
        shutil.rmtree(cls.work, ignore_errors=True)

    def setUp(self):
        Bootstrapper.refuse = False
        Bootstrapper.requests = []
        self.record = os.path.join(self.work, "bootstrapper-calls.txt")
        if os.path.exists(self.record):
            os.remove(self.record)
        self.env = dict(os.environ, ZORV_TEST_BOOTSTRAPPER_RECORD="Z:" + self.record.replace("/", "\\"))


class Installer(InstallerTest):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.setup = os.path.join(cls.work, "setup.exe")
        cls.make_setup(cls.setup)

    @classmethod
    def make_setup(cls, output, *defines):
        """An installer from the build's files and arguments, with the test's bootstrapper address,
        the account type from the environment, and DEFINES in place of the build's own."""
        names = {define.split("=")[0] for define in defines}
        arguments = [argument for argument in MAKENSIS if argument.split("=")[0] not in names]
        made = subprocess.run([*arguments, *defines, "-DWEBVIEW2_BOOTSTRAPPER_URL=" + cls.url, "-DTEST_ACCOUNT_TYPES",
                               "-DOUTPUT=" + output, NSI], capture_output=True, text=True)
        assert made.returncode == 0, made.stdout + made.stderr
        return output

    def setUp(self):
        super().setUp()
        set_runtime_version("120.0.2210.91")
        self.addCleanup(self.uninstall_everything)

    def uninstall_everything(self):
        for root in ("HKCU", "HKLM"):
            entry = uninstall_entry(root)
            if entry and os.path.exists(os.path.join(self.linux_path(entry["InstallLocation"]), "uninstall.exe")):
                run_command_line(entry["QuietUninstallString"])
        for root in ("HKCU", "HKLM"):
            wine("reg", "delete", root + "\\" + ENTRY, "/f", "/reg:64")
            wine("reg", "delete", root + r"\Software\Microsoft\Windows\CurrentVersion\RunOnce", "/v",
                 "zorv-desktop-uninstall", "/f", "/reg:64")
        for folder in (PER_USER, PER_MACHINE, *OTHER_FOLDERS):
            shutil.rmtree(folder, ignore_errors=True)
        for path in (CONFIG, USER_SHORTCUT, MACHINE_SHORTCUT, MACHINE_DESKTOP_SHORTCUT):
            if os.path.exists(path):
                os.remove(path)
        remove_explorer_entries()
        set_runtime_version(None)

    @staticmethod
    def linux_path(windows):
        assert windows[:3].upper() == "C:\\", windows
        return os.path.join(DRIVE_C, *windows[3:].split("\\"))

    def uninstall_through_entry(self, root, env=None):
        """The uninstall as Apps & features or a deployment tool starts it: its exit code. The
        uninstaller's own file goes a moment after that code, once the process holding it ended."""
        entry = uninstall_entry(root)
        code = run_command_line(entry["QuietUninstallString"], env=env)
        if code in (0, 3010):
            uninstaller = os.path.join(self.linux_path(entry["InstallLocation"]), "uninstall.exe")
            wait_until(lambda: not os.path.exists(uninstaller), what="the uninstaller removed")
        return code

    def install(self, *flags, setup=None, env=None):
        # From a command prompt, whose own output is not the installer's: Wine's helper processes
        # the installer starts would otherwise hold a captured output open for many seconds.
        self.assertEqual(run_command_line(" ".join((windows_path(setup or self.setup), "/S", *flags)),
                                          env=env or self.env), 0)

    def assert_offered_in_explorer(self, root, folder, text="Share with Zorv"):
        """Send To's shortcut and the verb on files and on folders under ROOT start the program of
        FOLDER (a Windows path) with the selected item's path, quoted; the other mode has no verb."""
        program = folder + "\\zorv-desktop.exe"
        self.assertTrue(os.path.isfile(SEND_TO_SHORTCUT), "a Send To shortcut")
        self.assertEqual(shortcut_target(SEND_TO_SHORTCUT), program)
        verb = {"": {"@": text, "Icon": program, "MultiSelectModel": "Player"}, "command": {"@": f'"{program}" "%1"'}}
        self.assertEqual(share_verbs(root), [verb, verb])
        self.assertEqual(share_verbs({"HKCU": "HKLM", "HKLM": "HKCU"}[root]), [None, None])

    def assert_not_offered_in_explorer(self):
        self.assertFalse(os.path.exists(SEND_TO_SHORTCUT), "no Send To shortcut")
        self.assertEqual(share_verbs("HKCU") + share_verbs("HKLM"), [None] * 4, "no verb of either mode")

    def uninstall(self, folder, *flags):
        uninstaller = os.path.join(folder, "uninstall.exe")
        self.assertEqual(wine(uninstaller, *flags, "/S").returncode, 0)
        wait_until(lambda: not os.path.exists(folder), what="the program's folder removed")

    def test_the_installer_asks_for_no_administrator_rights(self):
        with open(SETUP, "rb") as f:
            self.assertIn(b'level="asInvoker"', f.read().replace(b"'", b'"'))

    def test_per_user_install_and_uninstall(self):
        self.install()
        for name in ("zorv-desktop.exe", os.path.join("resources", "zorv.exe"), "uninstall.exe"):
            self.assertTrue(os.path.isfile(os.path.join(PER_USER, name)), name)
        # The licences of what the program links, as the build wrote them, beside it.
        notices = next(a.split("=", 1)[1] for a in MAKENSIS if a.startswith("-DNOTICES="))
        with open(notices, "rb") as built, open(os.path.join(PER_USER, "THIRD-PARTY-NOTICES.txt"), "rb") as shipped:
            self.assertEqual(shipped.read(), built.read())
        self.assertTrue(os.path.isfile(USER_SHORTCUT))
        self.assertFalse(os.path.exists(os.path.join(USER_DIR, "Desktop", "Zorv.lnk")), "no desktop shortcut unasked")
        self.assertFalse(os.path.exists(PER_MACHINE))
        self.assertIsNone(uninstall_entry("HKLM"), "nothing under HKLM")
        entry = uninstall_entry("HKCU")
        folder = "C:\\users\\" + getpass.getuser() + "\\AppData\\Local\\Programs\\Zorv"
        self.assertEqual({key: entry.get(key) for key in (
            "DisplayName", "DisplayVersion", "Publisher", "DisplayIcon", "InstallLocation", "UninstallString",
            "QuietUninstallString", "NoModify", "NoRepair")}, {
            "DisplayName": "Zorv", "DisplayVersion": "0.1.0", "Publisher": "zorv",
            "DisplayIcon": folder + "\\zorv-desktop.exe", "InstallLocation": folder,
            "UninstallString": '"' + folder + '\\uninstall.exe" _?=' + folder,
            "QuietUninstallString": '"' + folder + '\\uninstall.exe" /S _?=' + folder, "NoModify": "0x1",
            "NoRepair": "0x1"})
        self.assertGreater(int(entry["EstimatedSize"], 16), 500)  # KiB
        self.assert_offered_in_explorer("HKCU", folder)

        os.makedirs(os.path.dirname(CONFIG), exist_ok=True)
        with open(CONFIG, "w") as f:
            f.write('{"token": "kept"}')
        self.uninstall(PER_USER)
        self.assertFalse(os.path.exists(USER_SHORTCUT))
        self.assertIsNone(uninstall_entry("HKCU"))
        self.assert_not_offered_in_explorer()
        with open(CONFIG) as f:
            self.assertEqual(f.read(), '{"token": "kept"}', "the configuration is kept unless asked")

        # On a Chinese system, the verb's text is Chinese.
        self.install(env=dict(self.env, LANG="zh_CN.UTF-8", LC_ALL="zh_CN.UTF-8"))
        self.assertEqual([verb[""]["@"] for verb in share_verbs("HKCU")], ["用 Zorv 分享"] * 2)
        os.makedirs(WEB_DATA, exist_ok=True)
        self.uninstall(PER_USER, "/REMOVEDATA")
        self.assertFalse(os.path.exists(CONFIG))
        self.assertFalse(os.path.exists(WEB_DATA))

    def test_per_machine_install_with_allusers_and_a_desktop_shortcut(self):
        self.install("/ALLUSERS", "/DESKTOPSHORTCUT")
        self.assertTrue(os.path.isfile(os.path.join(PER_MACHINE, "zorv-desktop.exe")))
        self.assertTrue(os.path.isfile(MACHINE_SHORTCUT))
        self.assertFalse(os.path.exists(PER_USER))
        self.assertIsNone(uninstall_entry("HKCU"))
        entry = uninstall_entry("HKLM")
        self.assertEqual(entry["QuietUninstallString"],
                         '"C:\\Program Files\\Zorv\\uninstall.exe" /S _?=C:\\Program Files\\Zorv')
        # The verb for every user; Send To, which has no folder for every user, the installing user's.
        self.assert_offered_in_explorer("HKLM", "C:\\Program Files\\Zorv")
        self.assertEqual(self.uninstall_through_entry("HKLM"), 0)
        self.assertFalse(os.path.exists(PER_MACHINE))
        self.assertIsNone(uninstall_entry("HKLM"))
        self.assertFalse(os.path.exists(MACHINE_SHORTCUT))
        self.assertFalse(os.path.exists(MACHINE_DESKTOP_SHORTCUT))
        self.assert_not_offered_in_explorer()

    def test_a_folder_given_with_d_is_used(self):
        # Without spaces: Wine quotes an argument that has one, and NSIS takes /D= unquoted only.
        self.install("/D=C:\\Tools\\Zorv应用")
        folder = os.path.join(DRIVE_C, "Tools", "Zorv应用")
        self.assertTrue(os.path.isfile(os.path.join(folder, "zorv-desktop.exe")))
        self.uninstall(folder)

    def test_the_webview2_runtime_is_fetched_only_when_missing(self):
        self.install()
        self.assertEqual(Bootstrapper.requests, [], "a runtime is there: nothing fetched")
        self.uninstall(PER_USER)

        # Left behind by an uninstalled runtime: a version of 0.0.0.0, or the key of a runtime
        # whose files are gone, which the program could not start either.
        for case, version, files in (("version 0.0.0.0", "0.0.0.0", True), ("no files", "121.0.1.2", False)):
            with self.subTest(case):
                set_runtime_version(None)
                set_runtime_version(version, files=files)
                Bootstrapper.requests = []
                if os.path.exists(self.record):
                    os.remove(self.record)
                self.install()
                self.assertEqual(Bootstrapper.requests, ["/MicrosoftEdgeWebview2Setup.exe"])
                with open(self.record) as f:
                    self.assertEqual(f.read(), "/silent /install\n")
                self.uninstall(PER_USER)

    def test_an_unreachable_bootstrapper_still_completes_the_install(self):
        set_runtime_version(None)
        Bootstrapper.refuse = True
        self.install()
        self.assertEqual(len(Bootstrapper.requests), 1)
        self.assertFalse(os.path.exists(self.record), "nothing was run")
        self.assertTrue(os.path.isfile(os.path.join(PER_USER, "zorv-desktop.exe")))
        self.assertIsNotNone(uninstall_entry("HKCU"))

    def test_an_upgrade_ends_the_running_companion_and_keeps_the_configuration(self):
        self.install()
        companion = os.path.join(PER_USER, "resources", "zorv.exe")
        with open(companion, "rb") as f:
            shipped = f.read()
        shutil.copy(STANDIN, companion)
        os.makedirs(os.path.dirname(CONFIG), exist_ok=True)
        with open(CONFIG, "w") as f:
            f.write('{"token": "kept"}')
        running = subprocess.Popen(["wine", companion], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            time.sleep(3)  # started under Wine
            self.assertIsNone(running.poll())
            self.install()
            running.wait(timeout=60)  # ended by the installer
        finally:
            if running.poll() is None:
                running.kill()
                running.wait()
        with open(companion, "rb") as f:
            self.assertEqual(f.read(), shipped, "the companion is replaced")
        with open(CONFIG) as f:
            self.assertEqual(f.read(), '{"token": "kept"}')
        self.uninstall(PER_USER)

    def test_a_per_machine_uninstaller_takes_its_mode_from_its_folder(self):
        # Two installs side by side, as an earlier installer could leave them: the per-user one's
        # entry is set aside while the per-machine one is installed.
        self.install()
        saved = os.path.join(self.work, "user-entry.reg")
        self.assertEqual(wine("reg", "export", "HKCU\\" + ENTRY, windows_path(saved), "/y").returncode, 0)
        wine("reg", "delete", "HKCU\\" + ENTRY, "/f")
        self.install("/ALLUSERS")
        self.assertEqual(wine("reg", "import", windows_path(saved)).returncode, 0)
        user_files = folder_contents(PER_USER)

        # Started from its folder with no option, as from Explorer.
        self.assertEqual(wine(os.path.join(PER_MACHINE, "uninstall.exe"), "/S").returncode, 0)
        wait_until(lambda: not os.path.exists(PER_MACHINE), what="the per-machine folder removed")
        wait_until(lambda: uninstall_entry("HKLM") is None, what="the HKLM entry removed")
        self.assertFalse(os.path.exists(MACHINE_SHORTCUT))
        self.assertEqual(folder_contents(PER_USER), user_files, "the per-user install is untouched")
        self.assertIsNotNone(uninstall_entry("HKCU"))
        self.assertTrue(os.path.isfile(USER_SHORTCUT))
        self.assertEqual(share_verbs("HKLM"), [None, None])
        self.assertNotIn(None, share_verbs("HKCU"), "the per-user install's verbs are its own")

    def test_an_elevated_uninstall_runs_nothing_the_user_can_replace(self):
        # A standard user removes the install for every user: an administrator's rights are given
        # to the relaunch. Meanwhile the user's own program swaps every uninstaller that shows up in
        # the user's temporary folder for one of its own.
        self.install("/ALLUSERS")
        if os.path.exists(self.record):
            os.remove(self.record)  # the runtime's bootstrapper, which the install ran
        os.makedirs(WEB_DATA, exist_ok=True)
        user = dict(self.env, **STANDARD_USER)
        command = '"C:\\Program Files\\Zorv\\uninstall.exe" /S /REMOVEDATA _?=C:\\Program Files\\Zorv'
        with UninstallerSwapper(STANDIN) as swapper, ProgramWatch() as programs:
            self.assertEqual(run_command_line(command, env=user), 0)
            wait_until(lambda: not os.path.exists(PER_MACHINE), what="the per-machine folder removed")
        self.assertEqual(swapper.swapped, [], "no uninstaller in the user's temporary folder")
        self.assertFalse(os.path.exists(self.record), "nothing the user replaced ran")
        # The uninstallers started elevated (the setup helper that starts the first of them, which
        # has the marker among its arguments, runs as the user).
        elevated = programs.seen(lambda line: "/ELEVATED" in line and program_of(line).endswith("uninstall.exe"))
        self.assertTrue(elevated, "the work was done elevated")
        for line in elevated:
            self.assertFalse(program_of(line).lower().startswith(USER_DIR_WINDOWS.lower()), line)
            self.assertIn(program_of(line).lower().rsplit("\\", 1)[0].rsplit("\\", 1)[0],
                          ("c:\\program files", "c:\\windows\\temp"), line)
        self.assertIsNone(uninstall_entry("HKLM"))
        self.assertFalse(os.path.exists(WEB_DATA), "the user's data removed by the user's own part")

    def test_an_elevated_install_leaves_the_users_own_install_to_the_unelevated_part(self):
        user = dict(self.env, **STANDARD_USER)
        self.install(env=user)
        self.assertIsNotNone(uninstall_entry("HKCU"))
        with ProgramWatch() as programs:
            self.install("/ALLUSERS", env=user)
        self.assertIsNone(uninstall_entry("HKCU"), "the user's install goes: the mode was asked for")
        self.assertFalse(os.path.exists(PER_USER))
        self.assertTrue(os.path.isfile(os.path.join(PER_MACHINE, "zorv-desktop.exe")))
        user_uninstall = "_?=" + USER_DIR_WINDOWS.lower()
        self.assertTrue(programs.seen(lambda line: user_uninstall in line.lower()), "its uninstaller ran")
        for sample in programs.samples:
            if any("/ELEVATED" in line for line in sample):
                self.assertEqual([line for line in sample if user_uninstall in line.lower()], [],
                                 "nothing of the user's install runs while an elevated copy does")

    def test_each_uninstaller_removes_only_its_own_install(self):
        self.install("/ALLUSERS")
        machine = (folder_contents(PER_MACHINE), uninstall_entry("HKLM"), share_verbs("HKLM"))
        # A standard user installs a copy of their own beside the machine's, and upgrades it with
        # a plain run, neither asking for rights.
        no_rights = dict(self.env, **NO_RIGHTS)
        self.install("/CURRENTUSER", env=no_rights)
        program = os.path.join(PER_USER, "zorv-desktop.exe")
        with open(program, "rb") as f:
            shipped = f.read()
        with open(program, "wb") as f:
            f.write(b"an older program")
        self.install(env=no_rights)
        with open(program, "rb") as f:
            self.assertEqual(f.read(), shipped, "the user's own install upgraded")
        self.assertEqual((folder_contents(PER_MACHINE), uninstall_entry("HKLM"), share_verbs("HKLM")), machine)
        self.assertEqual(shortcut_target(SEND_TO_SHORTCUT), uninstall_entry("HKCU")["InstallLocation"] +
                         "\\zorv-desktop.exe", "Send To starts the last install")

        # The record in the user's folder claims the machine's mode: the user's uninstaller still
        # removes the user's install alone.
        with open(os.path.join(PER_USER, "install.ini"), "w") as f:
            f.write("[Install]\r\nAllUsers=1\r\nVersion=0.1.0\r\n")
        self.assertEqual(self.uninstall_through_entry("HKCU", env=no_rights), 0)
        self.assertIsNone(uninstall_entry("HKCU"))
        self.assertFalse(os.path.exists(PER_USER))
        self.assertEqual((folder_contents(PER_MACHINE), uninstall_entry("HKLM"), share_verbs("HKLM")), machine)
        self.assertTrue(os.path.isfile(MACHINE_SHORTCUT))
        self.assertFalse(os.path.exists(SEND_TO_SHORTCUT), "the user's Send To shortcut went with it")

        # The machine's uninstall leaves the user's Send To shortcut and verbs.
        self.install("/CURRENTUSER", env=no_rights)
        self.assertEqual(self.uninstall_through_entry("HKLM"), 0)
        self.assertIsNone(uninstall_entry("HKLM"))
        self.assert_offered_in_explorer("HKCU", uninstall_entry("HKCU")["InstallLocation"])

    def test_a_reinstall_before_the_restart_is_kept_by_the_restart(self):
        # An uninstall while a file of the install is in use leaves it, and the folder, for the
        # restart; installing again before it must not lose the new install to it.
        for held in ("zorv-desktop.exe", "resources\\zorv.exe"):
            with self.subTest(held=held):
                self.install("/ALLUSERS")
                holder = subprocess.Popen(["wine", STANDIN, "hold", "C:\\Program Files\\Zorv\\" + held],
                                          stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
                try:
                    self.assertEqual(holder.stdout.readline().strip(), b"holding")
                    self.assertEqual(self.uninstall_through_entry("HKLM"), 3010)
                finally:
                    holder.kill()
                    holder.wait()
                    holder.stdout.close()
                self.assertIn("C:\\Program Files\\Zorv", pending_renames())
                self.install()
                self.assertEqual([path for path in pending_renames() if path.startswith("C:\\Program Files\\Zorv")],
                                 [], "nothing of the new install waits for the restart")
                self.assertEqual(wine("wineboot", "-r").returncode, 0)  # the restart
                for name in ("zorv-desktop.exe", os.path.join("resources", "zorv.exe"), "uninstall.exe",
                             "install.ini"):
                    self.assertTrue(os.path.isfile(os.path.join(PER_MACHINE, name)), name)
                self.assertEqual(uninstall_entry("HKLM")["InstallLocation"], "C:\\Program Files\\Zorv")
                self.assertEqual(self.uninstall_through_entry("HKLM"), 0)

    def test_a_file_in_use_is_removed_at_the_next_restart_and_the_entry_stays_until_then(self):
        self.install("/ALLUSERS")
        held = os.path.join(PER_MACHINE, "resources", "zorv.exe")
        holder = subprocess.Popen(["wine", STANDIN, "hold", "C:\\Program Files\\Zorv\\resources\\zorv.exe"],
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        try:
            self.assertEqual(holder.stdout.readline().strip(), b"holding")
            self.assertEqual(self.uninstall_through_entry("HKLM"), 3010, "a restart is needed")
            self.assertEqual(os.listdir(PER_MACHINE), ["resources"])
            self.assertTrue(os.path.isfile(held))
            pending = pending_renames()
            for path in ("C:\\Program Files\\Zorv\\resources\\zorv.exe", "C:\\Program Files\\Zorv\\resources",
                         "C:\\Program Files\\Zorv"):
                self.assertIn(path, pending)
            self.assertIsNotNone(uninstall_entry("HKLM"), "the entry stays until the restart")
            self.assertFalse(os.path.exists(MACHINE_SHORTCUT))
        finally:
            holder.kill()
            holder.wait()
            holder.stdout.close()
        self.assertEqual(wine("wineboot", "-r").returncode, 0)  # the restart
        self.assertFalse(os.path.exists(PER_MACHINE))
        self.assertIsNone(uninstall_entry("HKLM"), "gone at the sign-in after the restart")

    def test_one_install_per_user_across_the_two_modes(self):
        for first, second, kept, gone in ((("/CURRENTUSER",), ("/ALLUSERS",), "HKLM", "HKCU"),
                                          (("/ALLUSERS",), ("/CURRENTUSER",), "HKCU", "HKLM")):
            with self.subTest(first=first, second=second):
                self.install(*first)
                self.install(*second)
                folders = {"HKCU": PER_USER, "HKLM": PER_MACHINE}
                shortcuts = {"HKCU": USER_SHORTCUT, "HKLM": MACHINE_SHORTCUT}
                self.assertIsNotNone(uninstall_entry(kept))
                self.assertIsNone(uninstall_entry(gone), "one entry")
                self.assertTrue(os.path.isfile(os.path.join(folders[kept], "zorv-desktop.exe")))
                self.assertFalse(os.path.exists(folders[gone]), "one copy")
                self.assertTrue(os.path.isfile(shortcuts[kept]))
                self.assertFalse(os.path.exists(shortcuts[gone]), "one shortcut")
                self.assert_offered_in_explorer(kept, uninstall_entry(kept)["InstallLocation"])
                self.assertEqual(self.uninstall_through_entry(kept), 0)
                self.assertIsNone(uninstall_entry(kept))
                self.assert_not_offered_in_explorer()

    def test_an_earlier_install_without_its_uninstaller_is_forgotten_with_its_verbs(self):
        self.install()
        os.remove(os.path.join(PER_USER, "uninstall.exe"))  # removed by hand
        self.install("/ALLUSERS")
        self.assertIsNone(uninstall_entry("HKCU"))
        self.assert_offered_in_explorer("HKLM", "C:\\Program Files\\Zorv")

    def test_a_plain_run_upgrades_a_per_machine_install_in_place_through_the_relaunch(self):
        self.install("/ALLUSERS")
        program = os.path.join(PER_MACHINE, "zorv-desktop.exe")
        with open(program, "rb") as f:
            shipped = f.read()
        with open(program, "wb") as f:
            f.write(b"an older program")
        setup = windows_path(self.setup)
        self.assertEqual(run_command_line(setup + " /S", env=dict(self.env, ZORV_TEST_ACCOUNT_TYPE="User")), 0)
        with open(program, "rb") as f:
            self.assertEqual(f.read(), shipped, "upgraded")
        self.assertEqual(uninstall_entry("HKLM")["InstallLocation"], "C:\\Program Files\\Zorv")
        self.assertIsNone(uninstall_entry("HKCU"))
        self.assertFalse(os.path.exists(PER_USER))

    def test_an_older_version_over_a_newer_one_is_refused_and_changes_nothing(self):
        newer = self.make_setup(os.path.join(self.work, "newer-setup.exe"), "-DVERSION=9.0.0")
        self.install(setup=newer)
        before = folder_contents(PER_USER), uninstall_entry("HKCU")
        self.assertEqual(before[1]["DisplayVersion"], "9.0.0")
        self.assertEqual(run_command_line(windows_path(self.setup) + " /S", env=self.env), 1638)
        self.assertEqual(run_command_line(windows_path(self.setup) + " /S /ALLUSERS", env=self.env), 1638)
        self.assertEqual((folder_contents(PER_USER), uninstall_entry("HKCU")), before)
        self.assertFalse(os.path.exists(PER_MACHINE))

    def test_the_elevated_copy_gets_the_arguments_and_a_folder_with_spaces(self):
        folder = "C:\\My Apps\\Zorv 应用"
        not_admin = dict(self.env, ZORV_TEST_ACCOUNT_TYPE="User")
        code = run_command_line(windows_path(self.setup) + " /S /ALLUSERS /DESKTOPSHORTCUT /D=" + folder, env=not_admin)
        self.assertEqual(code, 0)
        self.assertTrue(os.path.isfile(os.path.join(DRIVE_C, "My Apps", "Zorv 应用", "zorv-desktop.exe")))
        self.assertTrue(os.path.isfile(MACHINE_DESKTOP_SHORTCUT))
        self.assertEqual(uninstall_entry("HKLM")["InstallLocation"], folder)
        self.assertIsNone(uninstall_entry("HKCU"))
        # The per-machine uninstaller relaunches itself the same way.
        self.assertEqual(self.uninstall_through_entry("HKLM", env=not_admin), 0)
        self.assertFalse(os.path.exists(os.path.join(DRIVE_C, "My Apps", "Zorv 应用")))
        self.assertIsNone(uninstall_entry("HKLM"))

    def test_no_rights_after_the_relaunch_ends_with_no_second_relaunch(self):
        never_admin = dict(self.env, ZORV_TEST_ACCOUNT_TYPE="User", ZORV_TEST_ELEVATED_ACCOUNT_TYPE="User")
        self.assertEqual(run_command_line(windows_path(self.setup) + " /S /ALLUSERS", env=never_admin), 5)
        self.assertFalse(os.path.exists(PER_MACHINE))
        self.assertIsNone(uninstall_entry("HKLM"))

        self.install("/ALLUSERS")
        installed = folder_contents(PER_MACHINE)
        self.assertEqual(self.uninstall_through_entry("HKLM", env=never_admin), 5)
        self.assertEqual(folder_contents(PER_MACHINE), installed)
        self.assertIsNotNone(uninstall_entry("HKLM"))

    def test_a_setup_helper_that_cannot_run_fails_the_install(self):
        not_a_program = os.path.join(self.work, "not-a-program.exe")
        with open(not_a_program, "w") as f:
            f.write("not a program\n")
        setup = self.make_setup(os.path.join(self.work, "helperless-setup.exe"), "-DHELPER=" + not_a_program)
        self.assertEqual(run_command_line(windows_path(setup) + " /S", env=self.env), 1603)
        self.assertFalse(os.path.exists(PER_USER))
        self.assertIsNone(uninstall_entry("HKCU"))

    def test_a_folder_holding_another_programs_files_is_refused(self):
        foreign = os.path.join(DRIVE_C, "Foreign")
        empty = os.path.join(DRIVE_C, "Empty")
        os.makedirs(foreign)
        os.makedirs(empty)
        with open(os.path.join(foreign, "notes.txt"), "w") as f:
            f.write("another program's")
        for folder, code in ((foreign, 145), (empty, 0)):
            with self.subTest(folder=folder):
                windows_folder = "C:\\" + os.path.basename(folder)
                self.assertEqual(run_command_line(windows_path(self.setup) + " /S /D=" + windows_folder, env=self.env),
                                 code)
        self.assertEqual(os.listdir(foreign), ["notes.txt"])
        self.assertEqual(uninstall_entry("HKCU")["InstallLocation"], "C:\\Empty")



class WebView2Provisioning(InstallerTest):
    """Which runtime counts for which install, and which downloaded bootstrapper may run: only one
    whose Authenticode signature Windows accepts and whose signer is Microsoft."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        # The second installer carries a setup helper that cannot start.
        not_a_program = os.path.join(cls.work, "setup_helper.exe")
        with open(not_a_program, "wb") as f:
            f.write(b"not a program\n")
        cls.setup, cls.setup_without_helper = (os.path.join(cls.work, name) for name in ("setup.exe", "broken.exe"))
        for out, helper in ((cls.setup, HELPER), (cls.setup_without_helper, not_a_program)):
            arguments = [argument for argument in MAKENSIS if not argument.startswith("-DHELPER=")]
            made = subprocess.run([*arguments, "-DHELPER=" + helper, "-DWEBVIEW2_BOOTSTRAPPER_URL=" + cls.url,
                                   "-DOUTPUT=" + out, NSI], capture_output=True, text=True)
            assert made.returncode == 0, made.stdout + made.stderr

    def setUp(self):
        super().setUp()
        Bootstrapper.served = SIGNATURES.microsoft
        set_runtime_version(None)
        self.addCleanup(self.remove_installs)

    def remove_installs(self):
        for folder, flags in ((PER_USER, ()), (PER_MACHINE, ("/ALLUSERS",))):
            uninstaller = os.path.join(folder, "uninstall.exe")
            if os.path.exists(uninstaller):
                wine(uninstaller, *flags, "/S")
                try:
                    wait_until(lambda: not os.path.exists(uninstaller), timeout=30, what="the uninstall")
                except AssertionError:  # an uninstaller without its helper may stop: removed by hand
                    shutil.rmtree(folder, ignore_errors=True)
            for root in ("HKCU", "HKLM"):
                wine("reg", "delete", root + "\\" + ENTRY, "/f", "/reg:64")
        remove_explorer_entries()
        set_runtime_version(None)
        Bootstrapper.served = SIGNATURES.microsoft

    def install(self, *flags, setup=None):
        result = wine(setup or self.setup, "/S", *flags, env=self.env)
        self.assertEqual(result.returncode, 0, result.stderr.decode(errors="replace"))

    def ran_bootstrapper(self):
        if not os.path.exists(self.record):
            return None
        with open(self.record) as f:
            return f.read()

    def test_the_setup_helper_accepts_only_bootstrappers_signed_by_microsoft(self):
        # Exit status 0: may run; 1: not signed, altered, or not trusted; 2: signed by another.
        cases = {"microsoft": (SIGNATURES.microsoft, 0), "unsigned": (SIGNATURES.unsigned, 1),
                 "altered after signing": (SIGNATURES.tampered, 1),
                 "microsoft's name from an untrusted authority": (SIGNATURES.untrusted_microsoft, 1),
                 "another signer": (SIGNATURES.foreign, 2)}
        for case, (path, status) in cases.items():
            with self.subTest(case):
                result = wine(HELPER, "verify", "Z:" + path.replace("/", "\\"))
                self.assertEqual(result.returncode, status, result.stdout.decode(errors="replace"))

    def test_a_bootstrapper_without_microsofts_trusted_signature_is_not_run(self):
        for case, served in (("unsigned", SIGNATURES.unsigned), ("another signer", SIGNATURES.foreign)):
            with self.subTest(case):
                Bootstrapper.served = served
                Bootstrapper.requests = []
                self.install()
                self.assertEqual(Bootstrapper.requests, ["/MicrosoftEdgeWebview2Setup.exe"])
                self.assertIsNone(self.ran_bootstrapper(), "not run")
                self.assertIsNone(runtime_registration(RUNTIME_CLIENT))
                self.assertIsNone(runtime_registration(MACHINE_RUNTIME_CLIENT))
                # The install itself completes without the runtime.
                self.assertTrue(os.path.isfile(os.path.join(PER_USER, "zorv-desktop.exe")))
                self.assertIsNotNone(uninstall_entry("HKCU"))

    def test_a_per_machine_install_counts_only_a_machine_wide_runtime(self):
        # A runtime of the current user is enough for a per-user install...
        set_runtime_version("120.0.2210.91")
        self.install()
        self.assertEqual(Bootstrapper.requests, [])
        # ...not for every user of the machine: the bootstrapper runs, elevated as the per-machine
        # install is, and installs the runtime for the machine.
        self.install("/ALLUSERS")
        self.assertEqual(Bootstrapper.requests, ["/MicrosoftEdgeWebview2Setup.exe"])
        self.assertEqual(self.ran_bootstrapper(), "/silent /install\n")
        self.assertIn("120.0.2210.91", runtime_registration(MACHINE_RUNTIME_CLIENT) or "")
        # A machine-wide runtime counts for both.
        set_runtime_version(None)
        set_runtime_version("121.0.1.2", MACHINE_RUNTIME_CLIENT)
        Bootstrapper.requests = []
        self.install("/ALLUSERS")
        self.install()
        self.assertEqual(Bootstrapper.requests, [])

    def test_without_its_setup_helper_the_runtime_is_not_fetched_or_run(self):
        # Whether the install goes on without the helper is the other steps' affair.
        wine(self.setup_without_helper, "/S", env=self.env)
        self.assertEqual(Bootstrapper.requests, [], "nothing fetched")
        self.assertIsNone(self.ran_bootstrapper(), "nothing run")


class Language(unittest.TestCase):
    """The installer's texts follow the system's UI language: its window is read on a display of
    its own, in a Wine prefix of its own (the test run's one has its desktop without a display)."""

    def test_chinese_on_a_chinese_system_english_otherwise(self):
        display = WineDisplay("language")
        env = display.env
        try:
            for locale, title in (("zh_CN.UTF-8", "Zorv 安装"), ("en_US.UTF-8", "Zorv Setup")):
                with self.subTest(locale=locale):
                    setup = subprocess.Popen(["wine", SETUP], env=dict(env, LANG=locale, LC_ALL=locale),
                                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                    try:
                        def shown():
                            found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Zorv "],
                                                   env=env, capture_output=True, text=True).stdout.split()
                            names = [subprocess.run(["xdotool", "getwindowname", window], env=env,
                                                    capture_output=True, text=True).stdout.strip()
                                     for window in found]
                            return names or None
                        names = None
                        deadline = time.monotonic() + 120
                        while names is None and time.monotonic() < deadline and setup.poll() is None:
                            names = shown()
                            time.sleep(0.3)
                        self.assertEqual(names, [title])
                    finally:
                        setup.kill()
                        setup.wait()
        finally:
            display.close()


unittest.main()
