"""The service as a process: start-up line, state kept across restarts, clean stops."""

import http.client
import os
import shutil
import signal
import ssl
import subprocess
import sys
import tempfile
import unittest
import uuid

from support import Client, digest

SERVE = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "serve.py")


class Process:
    def __init__(self, *args):
        self.proc = subprocess.Popen([sys.executable, SERVE, "--port", "0", *args],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.line = self.proc.stdout.readline().strip()
        self.port = int(self.line.rsplit(":", 1)[1].rstrip("/"))

    def stop(self):
        """Exit code after SIGTERM; keeps the rest of stdout and all of stderr."""
        self.proc.send_signal(signal.SIGTERM)
        self.stdout_rest, self.stderr = self.proc.communicate(timeout=10)
        return self.proc.returncode


class ServiceProcess(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.folder)

    def start(self, *args):
        process = Process(*args)
        self.addCleanup(lambda: process.proc.poll() is not None or process.stop())
        return process

    def test_state_survives_a_restart(self):
        state = os.path.join(self.folder, "state.json")
        first = self.start("--state", state)
        self.assertEqual(first.line, f"listening on http://127.0.0.1:{first.port}/")
        anonymous = Client(first.port)
        sessions = [anonymous.ok("POST", "/v1/register", {"handle": h, "password": "hunter2hunter2"})
                    for h in ("alice", "bob")]
        alice, bob = (Client(first.port, s["token"]) for s in sessions)
        alice.ok("POST", "/v1/contacts", {"user_id": sessions[1]["user"]["id"], "greeting": ""})
        bob.ok("POST", f"/v1/contacts/{sessions[0]['user']['id']}/decision", {"accept": True, "request_id": None})
        conversation = alice.ok("POST", "/v1/conversations",
                                {"kind": "direct", "contact_id": sessions[1]["user"]["id"]})["id"]
        alice.ok("POST", f"/v1/conversations/{conversation}/messages",
                 {"nonce": str(uuid.uuid4()), "text": "before the restart", "reply_to": None})
        data = b"file contents"
        attachment = {"id": str(uuid.uuid4()), "name": "notes.txt", "kind": "file",
                      "size": len(data), "sha256": digest(data)}
        alice.ok("POST", f"/v1/conversations/{conversation}/uploads", attachment)
        alice.ok("PUT", f"/v1/files/{attachment['id']}/chunks/0", raw=data)
        alice.ok("POST", f"/v1/files/{attachment['id']}/complete")
        for client in (anonymous, alice, bob):
            client.close()
        self.assertEqual((first.stop(), first.stdout_rest), (0, ""))

        with open(state, "rb") as f:
            stored = f.read()
        for secret in (sessions[0]["token"], "hunter2hunter2"):
            self.assertNotIn(secret.encode(), stored)

        second = self.start("--state", state)
        bob = Client(second.port, sessions[1]["token"])
        page = bob.ok("GET", "/v1/sync?after=0&recall_after=0&delivery_acks=true")
        self.assertEqual([(m["seq"], m["text"]) for m in page["messages"]],
                         [(1, "before the restart"), (2, None)])
        self.assertEqual(bob.ok("GET", f"/v1/files/{attachment['id']}/chunks/0"), data)
        self.assertEqual(bob.ok("POST", f"/v1/conversations/{conversation}/messages",
                                {"nonce": str(uuid.uuid4()), "text": "after", "reply_to": None}),
                         {"seq": 3})
        anonymous = Client(second.port)
        login = anonymous.call("POST", "/v1/login", {"handle": "alice", "password": "hunter2hunter2"})
        self.assertEqual(login[0], 200)
        for client in (anonymous, bob):
            client.close()

    def test_demo_seed_and_refused_controls(self):
        process = self.start("--seed", "demo")
        client = Client(process.port)
        self.assertEqual(client.call("POST", "/_test/reset")[0], 404)
        session = client.ok("POST", "/v1/login", {"handle": "carol", "password": "pelnix-carol"})
        carol = Client(process.port, session["token"])
        directory = carol.ok("GET", "/v1/sync?after=0&recall_after=0")["directory"]
        self.assertEqual([c["title"] for c in directory["conversations"]], ["Weekend plans"])
        self.assertEqual(directory["pending_contacts"][0]["user"]["handle"], "bob")
        client.close()
        carol.close()
        self.assertEqual(process.stop(), 0)
        self.assertIn("demo account: handle alice, password pelnix-alice", process.stderr)

    @unittest.skipUnless(shutil.which("openssl"), "needs openssl to make a certificate")
    def test_tls(self):
        cert, key = (os.path.join(self.folder, n) for n in ("cert.pem", "key.pem"))
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                        "-nodes", "-days", "1", "-subj", "/CN=127.0.0.1", "-addext",
                        "subjectAltName=IP:127.0.0.1", "-keyout", key, "-out", cert],
                       check=True, capture_output=True)
        process = self.start("--tls-cert", cert, "--tls-key", key)
        self.assertEqual(process.line, f"listening on https://127.0.0.1:{process.port}/")
        context = ssl.create_default_context(cafile=cert)
        conn = http.client.HTTPSConnection("127.0.0.1", process.port, context=context, timeout=5)
        for _ in range(2):  # the second request reuses the connection
            conn.request("GET", "/v1/profiles/me")
            response = conn.getresponse()
            self.assertEqual((response.status, response.read()[:9]), (401, b'{"error":'))
        conn.close()
