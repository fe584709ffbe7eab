"""A person sets up, tests and removes an assistant for each provider through pelnix-headless,
against the stand-in chat service and the stand-in AI provider (HTTPS on loopback, trusted only
through the test build's authority switch)."""

import http.client
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_headless import Service  # noqa: E402
from test_headless_chat import Client  # noqa: E402

PROVIDER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools",
                        "fake-ai-provider", "serve.py")


def make_certificates(folder):
    """A test authority and a 127.0.0.1 server certificate signed by it."""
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
        self.proc = subprocess.Popen([sys.executable, "-B", PROVIDER, "--tls-cert", cert, "--tls-key", key],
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

    def stop(self):
        self.proc.terminate()
        self.proc.wait(10)
        self.proc.stdout.close()


class HeadlessAssistants(unittest.TestCase):
    def setUp(self):
        self.service = Service()
        self.home = tempfile.mkdtemp(prefix="pelnix-ai-home-")
        self.certs = tempfile.mkdtemp(prefix="pelnix-ai-certs-")
        self.data = tempfile.mkdtemp(prefix="pelnix-ai-data-")
        ca, cert, key = make_certificates(self.certs)
        self.provider = Provider(cert, key)
        os.environ["XDG_CONFIG_HOME"] = self.home
        os.environ["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=/nonexistent/pelnix-test-bus"
        os.environ["PELNIX_TEST_PROVIDER_CA"] = ca
        self.client = Client(self.data)

    def tearDown(self):
        self.client.close()
        self.provider.stop()
        self.service.stop()
        del os.environ["PELNIX_TEST_PROVIDER_CA"]
        for d in (self.home, self.certs, self.data):
            shutil.rmtree(d, ignore_errors=True)

    def assistants_file(self):
        profiles = os.path.join(self.data, "profiles")
        (profile,) = os.listdir(profiles)
        with open(os.path.join(profiles, profile, "assistants.json"), "rb") as f:
            return f.read()

    def test_save_test_and_remove_for_each_provider(self):
        c = self.client
        c.ok("login", server=self.service.url, handle="eve", password="correct horse", register=True)
        self.assertEqual(c.ok("ai_assistants"), [])
        self.assertEqual(c.error("ai_save_assistant", provider="grok", name="g", model="grok-3", baseUrl="")["message"],
                         "Enter an API key")

        base = self.provider.url + "v1"
        setups = [("open_ai", "helper", "gpt-4.1-mini", "sk-open-1"),
                  ("deep_seek", "seeker", "deepseek-chat", "sk-deep-2"),
                  ("grok", "grokky", "grok-3", "xai-grok-3")]
        expected = []
        for provider, name, model, key in setups:
            tested = c.ok("ai_test_connection", provider=provider, baseUrl=base, key=f" {key} ")
            self.assertEqual(tested, {"authenticated": True, "models": ["deepseek-chat", "gpt-4.1-mini", "grok-3"]})
            expected.append({"provider": provider, "name": name, "model": model, "base_url": base + "/"})
            self.assertEqual(c.ok("ai_save_assistant", provider=provider, name=name, model=model, baseUrl=base,
                                  key=key), expected)
            # The stored key, against the address it was saved for.
            self.assertTrue(c.ok("ai_test_connection", provider=provider, baseUrl=base + "/")["authenticated"])

        log = self.provider.requests()
        self.assertEqual([(r["method"], r["path"]) for r in log], [("GET", "/v1/models")] * 6)
        sent = [dict((k.lower(), v) for k, v in r["headers"])["authorization"] for r in log]
        self.assertEqual(sent, [f"Bearer {s[3]}" for s in setups for _ in (0, 1)])

        text = self.assistants_file()
        stored = json.loads(text)
        self.assertEqual([e["info"] for e in stored], expected)
        self.assertEqual(text, json.dumps(stored, separators=(",", ":")).encode())
        for _, _, _, key in setups:
            self.assertNotIn(key.encode(), text)

        # A rejected key is the provider's answer, not an expired session.
        self.provider.control("POST", "/_test/keys", {"keys": ["xai-grok-3"]})
        error = c.error("ai_test_connection", provider="grok", baseUrl=base, key="wrong")
        self.assertEqual(error, {"message": "The AI provider rejected the request (HTTP 401 Unauthorized)",
                                 "expired": False})
        self.assertEqual(len(c.ok("ai_assistants")), 3)

        for provider, _, _, _ in setups:
            expected = [e for e in expected if e["provider"] != provider]
            self.assertEqual(c.ok("ai_remove_assistant", provider=provider), expected)
        self.assertEqual(self.assistants_file(), b"[]")
        self.assertEqual(c.error("ai_test_connection", provider="grok", baseUrl=base)["message"], "Enter an API key")


if __name__ == "__main__":
    unittest.main()
