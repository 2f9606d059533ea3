"""Installs and uninstalls the Windows program silently under Wine and checks what each leaves.

    installer_test.py SETUP.exe

Uses the Wine prefix of the test run (WINEPREFIX). The uninstaller starts a copy of itself and
returns at once, so its end is awaited by watching for its work to be done.
"""
import os
import subprocess
import sys
import time
import unittest

SETUP = sys.argv.pop(1)
DRIVE_C = os.path.join(os.environ.get("WINEPREFIX", os.path.expanduser("~/.wine")), "drive_c")
FOLDER = os.path.join(DRIVE_C, "Program Files", "Zorv")
SHORTCUT = os.path.join(DRIVE_C, "ProgramData", "Microsoft", "Windows", "Start Menu", "Programs", "Zorv.lnk")
KEY = r"HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\zorv-desktop"


def wine(*arguments):
    return subprocess.run(["wine", *arguments], capture_output=True, timeout=120)


def uninstall_entry():
    result = wine("reg", "query", KEY, "/reg:64")
    if result.returncode != 0:
        return None
    entry = {}
    for line in result.stdout.decode(errors="replace").splitlines():
        parts = line.split(None, 2)
        if len(parts) == 3 and parts[1].startswith("REG_"):
            entry[parts[0]] = parts[2].strip()
    return entry


class SilentInstall(unittest.TestCase):
    def test_install_then_uninstall(self):
        self.assertEqual(wine(SETUP, "/S").returncode, 0)
        for name in ("zorv-desktop.exe", os.path.join("resources", "zorv.exe"), "uninstall.exe"):
            self.assertTrue(os.path.isfile(os.path.join(FOLDER, name)), name)
        with open(os.path.join(FOLDER, "zorv-desktop.exe"), "rb") as installed:
            self.assertEqual(installed.read(2), b"MZ")
        self.assertTrue(os.path.isfile(SHORTCUT))
        entry = uninstall_entry()
        self.assertIsNotNone(entry)
        self.assertEqual(entry["DisplayName"], "Zorv")
        self.assertEqual(entry["DisplayVersion"], "0.1.0")
        self.assertEqual(entry["UninstallString"], '"C:\\Program Files\\Zorv\\uninstall.exe"')

        self.assertEqual(wine(os.path.join(FOLDER, "uninstall.exe"), "/S").returncode, 0)
        deadline = time.monotonic() + 60
        while os.path.exists(FOLDER) and time.monotonic() < deadline:
            time.sleep(0.2)
        self.assertFalse(os.path.exists(FOLDER), "the program's folder is removed")
        self.assertFalse(os.path.exists(SHORTCUT))
        self.assertIsNone(uninstall_entry())


unittest.main()
