"""The stand-in AI provider (tools/fake-ai-provider) as a child process of a Python suite: HTTPS on
a free loopback port under a test authority of its own, which the test build of the application
trusts through PELNIX_TEST_PROVIDER_CA, and the plain-HTTP control port that scripts it."""

import base64
import http.client
import json
import os
import subprocess
import sys

from processes import stop_process

SERVE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "fake-ai-provider",
                     "serve.py")


def make_certificates(folder):
    """A test authority and a 127.0.0.1 server certificate signed by it: (ca, cert, key) paths."""
    def run(*args):
        subprocess.run(["openssl", *args], check=True, capture_output=True, cwd=folder)
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"]
    run("req", "-x509", *ec, "-days", "2", "-subj", "/CN=Pelnix test authority", "-addext",
        "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign",
        "-keyout", "ca.key", "-out", "ca.pem")
    run("req", *ec, "-subj", "/CN=127.0.0.1", "-keyout", "server.key", "-out", "server.csr")
    with open(os.path.join(folder, "server.ext"), "w") as ext:
        ext.write("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")
    run("x509", "-req", "-days", "2", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
        "-CAcreateserial", "-extfile", "server.ext", "-out", "server.pem")
    return [os.path.join(folder, n) for n in ("ca.pem", "server.pem", "server.key")]


class Provider:
    def __init__(self, cert, key):
        self.proc = subprocess.Popen([sys.executable, "-B", SERVE, "--tls-cert", cert, "--tls-key", key],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.url = self.proc.stdout.readline().strip()[len("listening on "):]
        self.control_port = int(self.proc.stdout.readline().strip().rstrip("/").rsplit(":", 1)[1])

    def control(self, method, path, body=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.control_port, timeout=10)
        conn.request(method, path, body=None if body is None else json.dumps(body))
        answer = conn.getresponse().read()
        conn.close()
        return json.loads(answer) if answer else None

    def requests(self):
        return self.control("GET", "/_test/requests")["requests"]

    @staticmethod
    def body(request):
        return base64.b64decode(request["body_b64"])

    def stop(self):
        stop_process(self.proc)


def trusted_provider(case, folder):
    """The stand-in provider with a certificate of a test authority made in `folder`, which the
    application trusts through PELNIX_TEST_PROVIDER_CA while `case` runs; stopped when it ends."""
    certs = os.path.join(folder, "certs")
    os.makedirs(certs)
    ca, cert, key = make_certificates(certs)
    provider = Provider(cert, key)
    case.addCleanup(provider.stop)
    os.environ["PELNIX_TEST_PROVIDER_CA"] = ca
    case.addCleanup(os.environ.pop, "PELNIX_TEST_PROVIDER_CA")
    return provider
