"""A service on a loopback port inside the test process, and a small HTTP client for it."""

import hashlib
import http.client
import json
import os
import sys
import threading
import unittest
import uuid

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from app import App  # noqa: E402
from controls import Controls  # noqa: E402
from http_layer import make_server  # noqa: E402
from model import Service  # noqa: E402

CHUNK = 1 << 20


class Client:
    """One keep-alive connection; `token` is sent as the bearer token when set."""

    def __init__(self, port, token=None):
        self.port = port
        self.token = token
        self.conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)

    def call(self, method, path, body=None, raw=None, headers=None):
        """(status, parsed JSON or raw bytes, response headers)."""
        sent = dict(headers or {})
        if self.token:
            sent["authorization"] = "Bearer " + self.token
        data = raw
        if body is not None:
            data = json.dumps(body).encode()
            sent["content-type"] = "application/json"
        self.conn.request(method, path, body=data, headers=sent)
        response = self.conn.getresponse()
        payload = response.read()
        if response.getheader("content-type") == "application/json":
            payload = json.loads(payload)
        return response.status, payload, response

    def ok(self, method, path, body=None, raw=None, headers=None):
        status, payload, _ = self.call(method, path, body, raw, headers)
        if not 200 <= status < 300:
            raise AssertionError(f"{method} {path} answered {status}: {payload!r}")
        return payload

    def close(self):
        self.conn.close()


class ServiceCase(unittest.TestCase):
    """Starts a fresh service for each test, with test controls."""

    def setUp(self):
        self.svc = Service(scrypt_n=16)
        self.controls = Controls(self.svc, lambda name: [])
        self.server = make_server("127.0.0.1", 0, App(self.svc, self.controls))
        self.port = self.server.server_address[1]
        thread = threading.Thread(target=self.server.serve_forever, args=(0.02,), daemon=True)
        thread.start()
        self.clients = []

    def tearDown(self):
        for client in self.clients:
            client.close()
        self.controls.stopping.set()
        self.server.shutdown()
        self.server.server_close()

    def client(self, token=None):
        client = Client(self.port, token)
        self.clients.append(client)
        return client

    def account(self, handle, password="correct horse"):
        """A registered account's client; its `user` attribute holds the User record."""
        session = self.client().ok("POST", "/v1/register", {"handle": handle, "password": password})
        client = self.client(session["token"])
        client.user = session["user"]
        return client

    def befriend(self, a, b):
        a.ok("POST", "/v1/contacts", {"user_id": b.user["id"], "greeting": "hi"})
        b.ok("POST", f"/v1/contacts/{a.user['id']}/decision", {"accept": True, "request_id": None})

    def direct(self, a, b):
        self.befriend(a, b)
        return a.ok("POST", "/v1/conversations", {"kind": "direct", "contact_id": b.user["id"]})["id"]

    def send(self, client, conversation, text, reply_to=None):
        return client.ok("POST", f"/v1/conversations/{conversation}/messages",
                         {"nonce": str(uuid.uuid4()), "text": text, "reply_to": reply_to})["seq"]

    def sync(self, client, after=0, recall_after=0, acks=True):
        query = f"after={after}&recall_after={recall_after}" + ("&delivery_acks=true" if acks else "")
        return client.ok("GET", "/v1/sync?" + query)


def digest(data):
    return hashlib.sha256(data).hexdigest()
