"""Runs the Windows certificate-check test against a real HTTPS server on the host's loopback.

    tls_check.py EMULATOR TEST_EXE

Makes a self-signed certificate for "localhost" with openssl, serves an empty share list over
HTTPS with it, and runs TEST_EXE's three steps (under EMULATOR, i.e. Wine) with the port and the
certificate's path; Wine sees the host's file system as drive Z:.
"""
import http.server
import os
import ssl
import subprocess
import sys
import tempfile
import threading


class Shares(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = b'{"success":true,"data":[]}'
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def main():
    emulator, test_exe = sys.argv[1], sys.argv[2]
    with tempfile.TemporaryDirectory() as folder:
        key, pem, der = (os.path.join(folder, name) for name in ("key.pem", "cert.pem", "cert.der"))
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                        "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost",
                        "-addext", "extendedKeyUsage=serverAuth", "-keyout", key, "-out", pem],
                       check=True, capture_output=True)
        subprocess.run(["openssl", "x509", "-in", pem, "-outform", "DER", "-out", der], check=True)
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Shares)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(pem, key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        env = dict(os.environ, ZORV_TLS_TEST_PORT=str(server.server_address[1]),
                   ZORV_TLS_TEST_CERT="Z:" + der.replace("/", "\\"))
        # One process per step: a process reads the system's root store once.
        failed = 0
        for step in ("Step1*", "Step2*", "Step3*"):
            result = subprocess.run([emulator, test_exe, "--gtest_filter=SystemCertificateCheck." + step], env=env)
            failed = failed or result.returncode
        server.shutdown()
        return failed


sys.exit(main())
