"""Code-signing certificates made with openssl for the tests, Authenticode signatures made with
osslsigncode, and trust in a certificate authority for a Wine prefix (its machine root store, as
the system's certificate store keeps it in the registry)."""
import hashlib
import os
import struct
import subprocess

_EXTENSIONS = """
[authority]
basicConstraints=critical,CA:TRUE
keyUsage=critical,keyCertSign,cRLSign
subjectKeyIdentifier=hash
[signer]
basicConstraints=CA:FALSE
keyUsage=critical,digitalSignature
extendedKeyUsage=codeSigning
subjectKeyIdentifier=hash
authorityKeyIdentifier=keyid
"""
ROOT_STORE = r"HKLM\Software\Microsoft\SystemCertificates\Root\Certificates"


class Certificate:
    """A certificate (PEM) and its key in `folder`, named `name`."""

    def __init__(self, folder, name):
        self.folder, self.name = folder, name
        self.pem = os.path.join(folder, name + ".pem")
        self.key = os.path.join(folder, name + ".key")

    def der(self):
        return subprocess.run(["openssl", "x509", "-in", self.pem, "-outform", "DER"], check=True,
                              capture_output=True).stdout


def _config(folder):
    path = os.path.join(folder, "extensions.cnf")
    with open(path, "w") as f:
        f.write(_EXTENSIONS)
    return path


def authority(folder, name, subject):
    """A self-signed certificate authority."""
    ca = Certificate(folder, name)
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca.key, "-out", ca.pem,
                    "-days", "2", "-subj", subject, "-config", _config(folder), "-extensions", "authority"],
                   check=True, capture_output=True)
    return ca


def signer(folder, name, subject, issuer):
    """A code-signing certificate issued by the authority `issuer`."""
    leaf = Certificate(folder, name)
    request = os.path.join(folder, name + ".csr")
    subprocess.run(["openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", leaf.key, "-out", request,
                    "-subj", subject], check=True, capture_output=True)
    subprocess.run(["openssl", "x509", "-req", "-in", request, "-CA", issuer.pem, "-CAkey", issuer.key,
                    "-CAcreateserial", "-out", leaf.pem, "-days", "2", "-extfile", _config(folder),
                    "-extensions", "signer"], check=True, capture_output=True)
    return leaf


def sign(path, out, leaf, issuer):
    """An Authenticode SHA-256 signature by `leaf`, its issuer's certificate carried along."""
    subprocess.run(["osslsigncode", "sign", "-certs", leaf.pem, "-key", leaf.key, "-ac", issuer.pem, "-h", "sha256",
                    "-in", path, "-out", out], check=True, capture_output=True)
    return out


def _root_key(ca):
    return ROOT_STORE + "\\" + hashlib.sha1(ca.der()).hexdigest().upper()


def trust(ca, env=None):
    """Adds `ca` to the machine's trusted roots of the Wine prefix of `env`: the registry value
    the system's store reads, a property list holding the encoded certificate (property 32)."""
    der = ca.der()
    blob = struct.pack("<III", 32, 1, len(der)) + der
    subprocess.run(["wine", "reg", "add", _root_key(ca), "/v", "Blob", "/t", "REG_BINARY", "/d", blob.hex(), "/f"],
                   env=env, check=True, capture_output=True, timeout=120)


def distrust(ca, env=None):
    subprocess.run(["wine", "reg", "delete", _root_key(ca), "/f"], env=env, capture_output=True, timeout=120)
