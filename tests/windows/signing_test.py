"""Signing of the Windows files: the test build ships nothing signed; signed with a certificate
the test makes, the program, the installer and the uninstaller the installer writes are each
accepted by `osslsigncode verify` against that certificate as the trusted root.

    signing_test.py SIGN_SCRIPT SHIPPED_PROGRAM INSTALLER NSI -- MAKENSIS ARGUMENT...

The installer is made again from the shipped files with the build's own makensis arguments and
the signing command, and installed silently into the test run's Wine prefix (WINEPREFIX) to get
its uninstaller.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

SIGN, PROGRAM, INSTALLER, NSI = sys.argv[1:5]
MAKENSIS = sys.argv[sys.argv.index("--") + 1:]
del sys.argv[1:]
DRIVE_C = os.path.join(os.environ.get("WINEPREFIX", os.path.expanduser("~/.wine")), "drive_c")


def verify(path, ca_file=None):
    command = ["osslsigncode", "verify", "-in", path]
    if ca_file:
        command[2:2] = ["-CAfile", ca_file]
    return subprocess.run(command, capture_output=True, text=True)


class Signing(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="zorv-signing-")
        self.addCleanup(shutil.rmtree, self.work, ignore_errors=True)

    def make_certificate(self):
        key, cert, pfx = (os.path.join(self.work, name) for name in ("key.pem", "cert.pem", "sign.pfx"))
        password = os.path.join(self.work, "password.txt")
        with open(password, "w") as f:
            f.write("pfx secret 密码")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                        "-days", "2", "-subj", "/CN=Zorv test signing/O=zorv",
                        "-addext", "extendedKeyUsage=codeSigning", "-addext", "keyUsage=digitalSignature,keyCertSign"],
                       check=True, capture_output=True)
        subprocess.run(["openssl", "pkcs12", "-export", "-inkey", key, "-in", cert, "-out", pfx,
                        "-passout", "file:" + password], check=True, capture_output=True)
        return cert, {"ZORV_SIGN_PFX": pfx, "ZORV_SIGN_PASSWORD_FILE": password, "ZORV_SIGN_TIMESTAMP": ""}

    def test_the_test_build_ships_nothing_signed(self):
        for path in (PROGRAM, INSTALLER):
            with self.subTest(path=path):
                self.assertNotEqual(verify(path).returncode, 0)

    def test_program_installer_and_uninstaller_are_signed_with_the_given_certificate(self):
        ca_file, signing = self.make_certificate()
        env = dict(os.environ, **signing)
        program = os.path.join(self.work, "zorv-desktop.exe")
        shutil.copy(PROGRAM, program)
        subprocess.run([SIGN, program], env=env, check=True)
        result = verify(program, ca_file)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertIn("sha256", result.stdout.lower())

        setup = os.path.join(self.work, "setup.exe")
        made = subprocess.run([*MAKENSIS, "-DSIGN=" + SIGN, "-DOUTPUT=" + setup, NSI], env=env,
                              capture_output=True, text=True)
        self.assertEqual(made.returncode, 0, made.stdout + made.stderr)
        result = verify(setup, ca_file)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

        folder = "zorv-signing-test"
        self.assertEqual(subprocess.run(["wine", setup, "/S", "/D=C:\\" + folder], capture_output=True,
                                        timeout=120).returncode, 0)
        uninstaller = os.path.join(DRIVE_C, folder, "uninstall.exe")
        try:
            result = verify(uninstaller, ca_file)
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
            # Signed with another root in mind, the same files are not trusted.
            other, _ = self.make_certificate()
            self.assertNotEqual(verify(uninstaller, other).returncode, 0)
        finally:
            subprocess.run(["wine", uninstaller, "/S"], capture_output=True, timeout=120)
            deadline = time.monotonic() + 60  # the uninstaller works on in a copy of itself
            while os.path.exists(uninstaller) and time.monotonic() < deadline:
                time.sleep(0.5)


unittest.main()
