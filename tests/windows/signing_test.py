"""Signing of the Windows files: the test build ships nothing signed; signed with a certificate
the test makes, the program, the setup helper, the installer and the uninstaller the installer
writes are each accepted by `osslsigncode verify` against that certificate as the trusted root; a
companion given to the build ships byte for byte as given, its vendor's signature intact. In a
build folder signed before, signing again with a renewed certificate (at the same path, with its
own password file) or another timestamp choice signs everything again, and a password file that
opens nothing fails the build; the build folder holds neither password nor password file's path.

    signing_test.py ROOT BUILD DEPS NSI -- MAKENSIS ARGUMENT...

ROOT is the source tree, BUILD the test build's folder, DEPS the Windows dependencies' folder the
build was made with. A signed build of the setup helper and the shipped companion is made with
scripts/build-windows.sh --sign into a folder of the test's own, and a whole signed build into
another, signed again step by step. Installers are made again from
shipped files with the build's own makensis arguments and the signing command, read back with 7z,
and one is installed silently into the test run's Wine prefix (WINEPREFIX) to get its uninstaller.
"""
import os
import shutil
import subprocess
import sys
import glob
import http.server
import tempfile
import threading
import time
import unittest

import code_signing

ROOT, BUILD, DEPS, NSI = sys.argv[1:5]
MAKENSIS = sys.argv[sys.argv.index("--") + 1:]
del sys.argv[1:]
SIGN = os.path.join(ROOT, "scripts", "sign-windows-file.sh")
BUILD_SCRIPT = os.path.join(ROOT, "scripts", "build-windows.sh")
SHIPPED = os.path.join(BUILD, "shipped")
DRIVE_C = os.path.join(os.environ.get("WINEPREFIX", os.path.expanduser("~/.wine")), "drive_c")


def verify(path, ca_file=None, tsa_file=None):
    command = ["osslsigncode", "verify", "-in", path]
    if ca_file:
        command[2:2] = ["-CAfile", ca_file]
    if tsa_file:
        command[2:2] = ["-TSA-CAfile", tsa_file]
    return subprocess.run(command, capture_output=True, text=True)


def makensis(*defines, env=None):
    """makensis with the build's arguments, later definitions replacing the build's own."""
    names = {define.split("=", 1)[0] for define in defines}
    kept = [argument for argument in MAKENSIS if argument.split("=", 1)[0] not in names]
    return subprocess.run([*kept, *defines, NSI], env=env, capture_output=True, text=True)


def payload(installer, folder):
    """The files an installer carries, extracted with 7z: {path inside it: bytes}."""
    subprocess.run(["7z", "x", "-y", "-o" + folder, installer], check=True, capture_output=True)
    files = {}
    for base, _, names in os.walk(folder):
        for name in names:
            with open(os.path.join(base, name), "rb") as f:
                files[os.path.relpath(os.path.join(base, name), folder).replace(os.sep, "/")] = f.read()
    return files


def read(path):
    with open(path, "rb") as f:
        return f.read()


def build_files(build):
    for base, _, names in os.walk(build):
        for name in names:
            yield os.path.join(base, name)


class TimestampServer:
    """An RFC 3161 timestamp server on the loopback, answering with `openssl ts -reply` and a
    timestamping certificate of its own (`self.certificate`)."""
    CONFIG = """
[extensions]
basicConstraints=CA:FALSE
keyUsage=critical,digitalSignature
extendedKeyUsage=critical,timeStamping
[tsa]
serial={folder}/serial
crypto_device=builtin
default_policy=1.2.3.4.1
digests=sha256
signer_digest=sha256
accuracy=secs:1
ess_cert_id_alg=sha256
"""

    def __init__(self, folder):
        self.folder = folder
        self.config = os.path.join(folder, "tsa.cnf")
        with open(self.config, "w") as f:
            f.write(self.CONFIG.format(folder=folder))
        with open(os.path.join(folder, "serial"), "w") as f:
            f.write("01\n")
        self.key, self.certificate = os.path.join(folder, "tsa.key"), os.path.join(folder, "tsa.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", self.key,
                        "-out", self.certificate, "-days", "2", "-subj", "/CN=Zorv Test Timestamps",
                        "-config", self.config, "-extensions", "extensions"], check=True, capture_output=True)
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                query, reply = os.path.join(server.folder, "query.tsq"), os.path.join(server.folder, "reply.tsr")
                with open(query, "wb") as f:
                    f.write(self.rfile.read(int(self.headers["Content-Length"])))
                subprocess.run(["openssl", "ts", "-reply", "-config", server.config, "-section", "tsa",
                                "-queryfile", query, "-inkey", server.key, "-signer", server.certificate,
                                "-out", reply], check=True, capture_output=True)
                body = read(reply)
                self.send_response(200)
                self.send_header("Content-Type", "application/timestamp-reply")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_port}/"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class Signing(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="zorv-signing-")
        self.addCleanup(shutil.rmtree, self.work, ignore_errors=True)

    def make_certificate(self, name="sign"):
        """A self-signed code-signing certificate in a PFX with a password file: the CA file to
        verify against, and the environment sign-windows-file.sh reads."""
        key, cert, pfx = (os.path.join(self.work, name + suffix) for suffix in (".key", ".pem", ".pfx"))
        password = os.path.join(self.work, name + " password 密码.txt")
        with open(password, "w") as f:
            f.write(f"pfx secret {name} 密码")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                        "-days", "2", "-subj", "/CN=Zorv test signing/O=zorv",
                        "-addext", "extendedKeyUsage=codeSigning", "-addext", "keyUsage=digitalSignature,keyCertSign"],
                       check=True, capture_output=True)
        subprocess.run(["openssl", "pkcs12", "-export", "-inkey", key, "-in", cert, "-out", pfx,
                        "-passout", "file:" + password], check=True, capture_output=True)
        return cert, {"ZORV_SIGN_PFX": pfx, "ZORV_SIGN_PASSWORD_FILE": password, "ZORV_SIGN_TIMESTAMP": "none"}

    def assert_nothing_reveals_the_password(self, build, *signings):
        """No file of the build folder holds a password or names a password file (CMake's cache
        above all)."""
        secrets = []
        for signing in signings:
            secrets += [signing["ZORV_SIGN_PASSWORD_FILE"].encode(), read(signing["ZORV_SIGN_PASSWORD_FILE"])]
        cache = read(os.path.join(build, "CMakeCache.txt"))
        self.assertIn(signings[0]["ZORV_SIGN_PFX"].encode(), cache, "the cache read here is the signed build's")
        self.assertNotIn(b"ZORV_SIGN_PASSWORD_FILE", cache)
        for path in build_files(build):
            content = read(path)
            for secret in secrets:
                self.assertNotIn(secret, content, path)

    def install_for_the_uninstaller(self, setup, folder):
        """Installs `setup` silently into C:\\<folder> of the Wine prefix: the uninstaller it wrote,
        removed again (with the install) when the test ends."""
        self.assertEqual(subprocess.run(["wine", setup, "/S", "/D=C:\\" + folder], capture_output=True,
                                        timeout=120).returncode, 0)
        uninstaller = os.path.join(DRIVE_C, folder, "uninstall.exe")

        def uninstall():
            subprocess.run(["wine", uninstaller, "/S"], capture_output=True, timeout=120)
            deadline = time.monotonic() + 60  # the uninstaller works on in a copy of itself
            while os.path.exists(uninstaller) and time.monotonic() < deadline:
                time.sleep(0.5)
        self.addCleanup(uninstall)
        return uninstaller

    def test_the_test_build_ships_nothing_signed(self):
        installers = glob.glob(os.path.join(BUILD, "zorv-desktop-*-setup.exe"))
        self.assertEqual(len(installers), 1)
        for path in [os.path.join(SHIPPED, name) for name in ("zorv-desktop.exe", "setup_helper.exe", "zorv.exe")] + \
                installers:
            with self.subTest(path=path):
                self.assertNotEqual(verify(path).returncode, 0)

    def test_program_installer_and_uninstaller_are_signed_with_the_given_certificate(self):
        ca_file, signing = self.make_certificate()
        env = dict(os.environ, **signing)
        program = os.path.join(self.work, "zorv-desktop.exe")
        shutil.copy(os.path.join(SHIPPED, "zorv-desktop.exe"), program)
        subprocess.run([SIGN, program], env=env, check=True)
        result = verify(program, ca_file)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertIn("sha256", result.stdout.lower())

        setup = os.path.join(self.work, "setup.exe")
        made = makensis("-DSIGN=" + SIGN, "-DOUTPUT=" + setup, env=env)
        self.assertEqual(made.returncode, 0, made.stdout + made.stderr)
        result = verify(setup, ca_file)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

        uninstaller = self.install_for_the_uninstaller(setup, "zorv-signing-test")
        result = verify(uninstaller, ca_file)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        # Signed with another root in mind, the same files are not trusted.
        other, _ = self.make_certificate("other")
        self.assertNotEqual(verify(uninstaller, other).returncode, 0)

    def test_a_timestamp_server_countersigns_the_signature(self):
        ca_file, signing = self.make_certificate()
        tsa = TimestampServer(self.work)
        self.addCleanup(tsa.close)
        for timestamp, expected in ((tsa.url, "Timestamp Server Signature verification: ok"),
                                    ("none", "Timestamp is not available")):
            with self.subTest(timestamp=timestamp):
                program = os.path.join(self.work, "zorv-desktop.exe")
                shutil.copy(os.path.join(SHIPPED, "zorv-desktop.exe"), program)
                subprocess.run([SIGN, program], env=dict(os.environ, **dict(signing, ZORV_SIGN_TIMESTAMP=timestamp)),
                               check=True)
                result = subprocess.run(["osslsigncode", "verify", "-CAfile", ca_file, "-TSA-CAfile",
                                         tsa.certificate, "-in", program], capture_output=True, text=True)
                self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                self.assertIn(expected, result.stdout)

    def test_signing_needs_a_timestamp_choice(self):
        _, signing = self.make_certificate()
        build = os.path.join(self.work, "never-made")
        env = dict(os.environ, ZORV_WINDOWS_BUILD_DIR=build, ZORV_WINDOWS_DEPS_DIR=DEPS)
        for command in ([BUILD_SCRIPT, "--sign", signing["ZORV_SIGN_PFX"]],
                        [BUILD_SCRIPT, "--sign", signing["ZORV_SIGN_PFX"], "--sign-password-file",
                         signing["ZORV_SIGN_PASSWORD_FILE"]]):
            with self.subTest(command=command[1:]):
                result = subprocess.run(command, env=env, capture_output=True, text=True)
                self.assertNotEqual(result.returncode, 0)
                self.assertIn("--timestamp", result.stderr)
                self.assertIn("--no-timestamp", result.stderr)
                self.assertFalse(os.path.exists(build), "refused before anything is built")
        # The signing command itself refuses too, when a build is driven without the script.
        program = os.path.join(self.work, "program.exe")
        shutil.copy(os.path.join(SHIPPED, "setup_helper.exe"), program)
        result = subprocess.run([SIGN, program], env=dict(os.environ, **dict(signing, ZORV_SIGN_TIMESTAMP="")),
                                capture_output=True, text=True)
        self.assertNotEqual(result.returncode, 0)
        self.assertIn("ZORV_SIGN_TIMESTAMP", result.stderr)
        self.assertEqual(read(program), read(os.path.join(SHIPPED, "setup_helper.exe")), "left unsigned")

    def test_a_signed_build_signs_the_setup_helper_and_ships_the_given_companion_as_given(self):
        # The companion as its vendor ships it: signed by the vendor, with sections that stripping
        # would remove (the unstripped development companion).
        vendor_root = code_signing.authority(self.work, "vendor-root", "/CN=Companion Vendor Root/O=Vendor")
        vendor = code_signing.signer(self.work, "vendor", "/CN=Companion Vendor/O=Vendor", vendor_root)
        companion = code_signing.sign(os.path.join(BUILD, "resources", "zorv.exe"),
                                      os.path.join(self.work, "vendor zorv.exe"), vendor, vendor_root)
        given = read(companion)
        self.assertEqual(verify(companion, vendor_root.pem).returncode, 0)

        ca_file, signing = self.make_certificate()
        build = os.path.join(self.work, "build")
        env = dict(os.environ, ZORV_WINDOWS_BUILD_DIR=build, ZORV_WINDOWS_DEPS_DIR=DEPS)
        env.pop("ZORV_SIGN_PASSWORD_FILE", None)
        built = subprocess.run(
            ["nice", BUILD_SCRIPT, "--sign", signing["ZORV_SIGN_PFX"], "--sign-password-file",
             signing["ZORV_SIGN_PASSWORD_FILE"], "--no-timestamp", "--target", "shipped/setup_helper.exe",
             "--target", "shipped/zorv.exe", "-DZORV_INSTALLER_COMPANION=" + companion,
             "-DZORV_BUILD_TESTS=OFF"],
            env=env, capture_output=True, text=True, timeout=1200)
        self.assertEqual(built.returncode, 0, built.stdout[-3000:] + built.stderr[-3000:])
        helper, shipped_companion = (os.path.join(build, "shipped", name) for name in ("setup_helper.exe", "zorv.exe"))
        result = verify(helper, ca_file)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertEqual(read(shipped_companion), given)

        self.assert_nothing_reveals_the_password(build, signing)

        # The installer carries both as shipped: the helper signed (byte for byte, whatever name
        # the installer's script gives it in the payload), the companion untouched.
        setup = os.path.join(self.work, "setup.exe")
        made = makensis("-DHELPER=" + helper, "-DCOMPANION=" + shipped_companion, "-DSIGN=" + SIGN,
                        "-DOUTPUT=" + setup, env=dict(os.environ, **signing))
        self.assertEqual(made.returncode, 0, made.stdout + made.stderr)
        files = payload(setup, os.path.join(self.work, "payload"))
        carried = [body for body in files.values() if body == read(helper)]
        self.assertTrue(carried, sorted(files))
        extracted = os.path.join(self.work, "carried_setup_helper.exe")
        with open(extracted, "wb") as f:
            f.write(carried[0])
        result = verify(extracted, ca_file)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertEqual(files.get("resources/zorv.exe"), given, sorted(files))
        result = verify(os.path.join(self.work, "payload", "resources", "zorv.exe"), vendor_root.pem)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def test_signing_again_with_anything_else_signs_everything_again(self):
        """One whole build, signed, then built again in the same folder: with a renewed certificate
        at the same path and its own password file, then with a timestamp, then with a password
        file that opens nothing."""
        first_ca, first = self.make_certificate("first")
        renewed_ca, renewed = self.make_certificate("renewed")
        _, wrong = self.make_certificate("wrong")
        tsa = TimestampServer(self.work)
        self.addCleanup(tsa.close)
        pfx = first["ZORV_SIGN_PFX"]  # the path every step signs with
        build = os.path.join(self.work, "build")
        env = dict(os.environ, ZORV_WINDOWS_BUILD_DIR=build, ZORV_WINDOWS_DEPS_DIR=DEPS)
        env.pop("ZORV_SIGN_PASSWORD_FILE", None)
        shipped = [os.path.join(build, "shipped", name) for name in ("zorv-desktop.exe", "setup_helper.exe", "zorv.exe")]
        installer = os.path.join(build, "zorv-desktop-0.1.0-setup.exe")
        # (step, the PFX put at `pfx` or None, its password file, timestamp option, CA file the
        # signatures verify against, one they must not, timestamp expected)
        steps = [
            ("signed", first["ZORV_SIGN_PFX"], first, ["--no-timestamp"], first_ca, None, False),
            ("a renewed certificate at the same path", renewed["ZORV_SIGN_PFX"], renewed, ["--no-timestamp"],
             renewed_ca, first_ca, False),
            ("a timestamp", None, renewed, ["--timestamp", tsa.url], renewed_ca, first_ca, True),
        ]
        for step, new_pfx, signing, timestamp, ca_file, not_ca_file, timestamped in steps:
            with self.subTest(step=step):
                if new_pfx and new_pfx != pfx:
                    shutil.copy(new_pfx, pfx)
                built = subprocess.run(
                    ["nice", BUILD_SCRIPT, "--sign", pfx, "--sign-password-file", signing["ZORV_SIGN_PASSWORD_FILE"],
                     *timestamp, "-DZORV_INSTALLER_DEV_COMPANION=ON", "-DZORV_BUILD_TESTS=OFF"],
                    env=env, capture_output=True, text=True, timeout=1800)
                self.assertEqual(built.returncode, 0, built.stdout[-3000:] + built.stderr[-3000:])
                for path in shipped + [installer]:
                    result = verify(path, ca_file, tsa.certificate)
                    self.assertEqual(result.returncode, 0, f"{path}: {result.stdout}{result.stderr}")
                    self.assertEqual("Timestamp Server Signature verification: ok" in result.stdout, timestamped, path)
                    if not_ca_file:
                        self.assertNotEqual(verify(path, not_ca_file).returncode, 0, f"{path} keeps its old signature")
        uninstaller = self.install_for_the_uninstaller(installer, "zorv-signing-again-test")
        result = verify(uninstaller, renewed_ca, tsa.certificate)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertIn("Timestamp Server Signature verification: ok", result.stdout)

        # A password file that opens nothing fails the build, before anything is signed with it.
        before = {path: read(path) for path in shipped + [installer]}
        built = subprocess.run([BUILD_SCRIPT, "--sign", pfx, "--sign-password-file", wrong["ZORV_SIGN_PASSWORD_FILE"],
                                "--no-timestamp", "-DZORV_INSTALLER_DEV_COMPANION=ON", "-DZORV_BUILD_TESTS=OFF"],
                               env=env, capture_output=True, text=True, timeout=1800)
        self.assertNotEqual(built.returncode, 0)
        self.assertIn("the password file does not open", built.stdout + built.stderr)
        self.assertEqual({path: read(path) for path in before}, before)
        self.assert_nothing_reveals_the_password(build, first, renewed, wrong)


unittest.main()
