"""Zorv's apt repository: a package built with it as its apt source, published signed by
scripts/publish-apt-repository.sh, served on the loopback, and updated by the system's own apt and
dpkg (the package is installed on this machine for the test and purged after it)."""
import functools
import gzip
import http.server
import os
import shutil
import subprocess
import tempfile
import threading
import unittest

SOURCE_DIR = os.environ["ZORV_SOURCE_DIR"]
PACKAGE_BUILD = os.environ["ZORV_PACKAGE_BUILD_DIR"]
PRODUCTION_PACKAGES = os.path.join(os.environ["ZORV_PACKAGES_DIR"], "production")
SOURCE_FILE = "/etc/apt/sources.list.d/zorv-desktop.sources"
KEYRING = "/usr/share/keyrings/zorv-desktop-archive-keyring.pgp"


def run(*command, check=True, **options):
    result = subprocess.run(command, capture_output=True, text=True, **options)
    if check and result.returncode != 0:
        raise AssertionError(f"{' '.join(command)} exited {result.returncode}:\n{result.stdout}{result.stderr}")
    return result


class Signer:
    """An OpenPGP signing key in a keyring of its own, made as a deployer would make the real one:
    Ed25519, its bindings over SHA-256."""

    def __init__(self, folder, name):
        self.home = os.path.join(folder, name + "-gnupg")
        os.makedirs(self.home, mode=0o700)
        self.env = dict(os.environ, GNUPGHOME=self.home)
        run("gpg", "--batch", "--passphrase", "", "--cert-digest-algo", "SHA256", "--quick-gen-key",
            f"Zorv {name} archive <{name}@archive.zorv.test>", "ed25519", "sign", "never", env=self.env)
        listing = run("gpg", "--batch", "--with-colons", "--list-keys", env=self.env).stdout
        self.fingerprint = next(line.split(":")[9] for line in listing.splitlines() if line.startswith("fpr:"))
        self.public_key = os.path.join(folder, name + ".pgp")
        with open(self.public_key, "wb") as f:
            f.write(subprocess.run(["gpg", "--batch", "--export", self.fingerprint], env=self.env,
                                   capture_output=True, check=True).stdout)

    def publish(self, packages, repository):
        return run(os.path.join(SOURCE_DIR, "scripts", "publish-apt-repository.sh"), "--key", self.fingerprint,
                   "--packages", packages, "--out", repository, env=self.env)


class AptRepository(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="zorv-apt-")
        os.chmod(cls.work, 0o755)  # apt's downloads run as its own user, _apt
        cls.addClassCleanup(shutil.rmtree, cls.work, ignore_errors=True)
        cls.repository = os.path.join(cls.work, "repository")
        os.makedirs(cls.repository)
        handler = functools.partial(QuietHandler, directory=cls.repository)
        cls.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        threading.Thread(target=cls.server.serve_forever, daemon=True).start()
        cls.addClassCleanup(cls.server.shutdown)
        cls.url = f"http://127.0.0.1:{cls.server.server_port}/"
        cls.signer = Signer(cls.work, "release")
        cls.stranger = Signer(cls.work, "stranger")
        # Version A as the release build makes it, with the repository as its source; version B
        # the same package numbered higher.
        cls.release_a = os.path.join(cls.work, "a")
        run(os.path.join(SOURCE_DIR, "scripts", "package.sh"), "--build-dir", PACKAGE_BUILD, "--apt-repository",
            cls.url, "--apt-keyring", cls.signer.public_key, "--out-dir", cls.release_a)
        cls.package_a = os.path.join(cls.release_a, os.listdir(cls.release_a)[0])
        cls.release_b = os.path.join(cls.work, "b")
        cls.package_b = renumbered(cls.package_a, "0.1.1", cls.release_b, cls.work)

    def apt(self, *arguments, check=True):
        """The system's apt-get, told of no source but the one the package installed, with lists and
        downloads of its own."""
        state = os.path.join(self.work, "apt")
        sources = os.path.join(state, "sources")
        for folder in (sources, os.path.join(state, "lists", "partial"), os.path.join(state, "archives", "partial")):
            os.makedirs(folder, exist_ok=True)
        if os.path.exists(SOURCE_FILE) and not os.path.exists(os.path.join(sources, "zorv-desktop.sources")):
            os.symlink(SOURCE_FILE, os.path.join(sources, "zorv-desktop.sources"))
        return run("apt-get", "-q", "-o", "Dir::Etc::sourcelist=/dev/null", "-o", "Dir::Etc::sourceparts=" + sources,
                   "-o", "Dir::State::lists=" + os.path.join(state, "lists"),
                   "-o", "Dir::Cache::archives=" + os.path.join(state, "archives"),
                   "-o", "APT::Get::List-Cleanup=false", *arguments, check=check,
                   env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))

    @staticmethod
    def installed_version():
        result = run("dpkg-query", "-W", "-f", "${Status} ${Version}", "zorv-desktop", check=False)
        return result.stdout.split()[-1] if result.stdout.startswith("install ok installed") else None

    def test_the_package_names_the_repository_and_its_signer_and_the_default_one_names_none(self):
        unpacked = os.path.join(self.work, "unpacked")
        run("dpkg-deb", "-R", self.package_a, unpacked)
        with open(os.path.join(unpacked, SOURCE_FILE[1:])) as f:
            self.assertEqual(f.read().split("Types:", 1)[1],
                             f" deb\nURIs: {self.url}\nSuites: stable\nComponents: main\nSigned-By: {KEYRING}\n")
        with open(os.path.join(unpacked, KEYRING[1:]), "rb") as f, open(self.signer.public_key, "rb") as key:
            self.assertEqual(f.read(), key.read())
        with open(os.path.join(unpacked, "DEBIAN", "conffiles")) as f:
            self.assertEqual(f.read(), SOURCE_FILE + "\n")
        # What the package does is said to lintian, which otherwise finds nothing to report.
        lintian = run("lintian", "--fail-on", "error,warning", self.package_a, check=False)
        self.assertEqual(lintian.returncode, 0, lintian.stdout + lintian.stderr)
        production = os.path.join(PRODUCTION_PACKAGES, os.listdir(PRODUCTION_PACKAGES)[0])
        files = run("dpkg-deb", "-c", production).stdout
        self.assertNotIn("etc/apt", files)
        self.assertNotIn("keyrings", files)
        # The key's own bindings are over SHA-256 (digest algorithm 8), never SHA-1.
        packets = run("gpg", "--list-packets", self.signer.public_key).stdout
        self.assertIn("digest algo 8", packets)
        self.assertNotIn("digest algo 2,", packets)

    def test_apt_upgrades_the_package_from_its_repository_and_refuses_a_forged_one(self):
        self.signer.publish(self.release_a, self.repository)
        self.addCleanup(run, "dpkg", "--purge", "zorv-desktop", check=False)
        run("dpkg", "-i", self.package_a)
        self.assertEqual(self.installed_version(), "0.1.0")
        self.assertEqual(self.apt("update").returncode, 0)

        # B published, then the repository forged in two ways: apt refuses each and A stays.
        self.signer.publish(self.release_b, self.repository)
        stable = os.path.join(self.repository, "dists", "stable")
        packages = os.path.join(stable, "main", "binary-" + run("dpkg", "--print-architecture").stdout.strip(),
                                "Packages")
        with open(packages) as f:
            index = f.read()

        def forged_by_stranger():
            self.stranger.publish(self.release_b, self.repository)

        def packages_changed_after_signing():
            self.signer.publish(self.release_b, self.repository)
            changed = index.replace("Maintainer: ", "Maintainer:\t", 1).encode()
            with open(packages, "wb") as f:
                f.write(changed)
            with gzip.open(packages + ".gz", "wb") as f:
                f.write(changed)

        # apt keeps the index it had and says why; the upgrade finds nothing newer.
        for case, forge, refusal in (
                ("signed by another key", forged_by_stranger, "NO_PUBKEY " + self.stranger.fingerprint[-16:]),
                ("index changed after signing", packages_changed_after_signing,
                 "Hash Sum mismatch|File has unexpected size")):
            with self.subTest(case):
                forge()
                update = self.apt("update", check=False)
                self.assertRegex(update.stdout + update.stderr, refusal)
                self.apt("install", "-y", "--only-upgrade", "zorv-desktop", check=False)
                self.assertEqual(self.installed_version(), "0.1.0")

        self.signer.publish(self.release_b, self.repository)
        self.assertEqual(self.apt("update").returncode, 0)
        upgrade = self.apt("install", "-y", "--only-upgrade", "zorv-desktop")
        self.assertIn("0.1.1", upgrade.stdout)
        self.assertEqual(self.installed_version(), "0.1.1")

        # Purged, the package takes its source and its key with it.
        run("dpkg", "--purge", "zorv-desktop")
        self.assertFalse(os.path.exists(SOURCE_FILE))
        self.assertFalse(os.path.exists(KEYRING))

    def test_publishing_refuses_to_run_without_a_key(self):
        for arguments in ((), ("--key", "0" * 40)):
            with self.subTest(arguments=arguments):
                result = run(os.path.join(SOURCE_DIR, "scripts", "publish-apt-repository.sh"), *arguments,
                             "--packages", self.release_a, "--out", os.path.join(self.work, "unsigned"),
                             check=False, env=self.signer.env)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertFalse(os.path.exists(os.path.join(self.work, "unsigned")))


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


def renumbered(deb, version, out, work):
    """DEB with its version changed to VERSION, written into OUT."""
    tree = os.path.join(work, "renumbered")
    run("dpkg-deb", "-R", deb, tree)
    control = os.path.join(tree, "DEBIAN", "control")
    with open(control) as f:
        fields = f.read()
    with open(control, "w") as f:
        f.write("".join(f"Version: {version}\n" if line.startswith("Version:") else line
                        for line in fields.splitlines(keepends=True)))
    os.makedirs(out)
    renamed = os.path.join(out, f"zorv-desktop_{version}_{run('dpkg', '--print-architecture').stdout.strip()}.deb")
    run("dpkg-deb", "--root-owner-group", "-Zxz", "--build", tree, renamed)
    return renamed


if __name__ == "__main__":
    unittest.main()
