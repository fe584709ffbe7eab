"""Transfers through pelnix-headless against the stand-in service: an upload killed with SIGKILL
after three accepted chunks is paused at the next start and resumed with exactly the requests
that are still needed; a history damaged while the program was closed is set aside at the next
sign-in and filled again. Rows are written straight into the profile's history, as the commands
that create them would."""

import base64
import glob
import hashlib
import json
import os
import shutil
import sqlite3
import sys
import tempfile
import time
import unittest
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_headless import Service  # noqa: E402
from test_headless_chat import Client, message  # noqa: E402

MIB = 1 << 20


def control(service, method, path, body=None):
    return service.control(method, path, body)


def wait_for(what, check, limit=60):
    until = time.monotonic() + limit
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > until:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.05)


def profile_dir(data_dir):
    (found,) = glob.glob(os.path.join(data_dir, "profiles", "*"))
    return found


def stage_upload(data_dir, conversation, content):
    """A paused upload row and its staged copy, as sharing leaves them."""
    profile = profile_dir(data_dir)
    attachment = {"id": str(uuid.uuid4()), "name": "report.bin", "kind": "file", "size": len(content),
                  "sha256": hashlib.sha256(content).hexdigest()}
    with open(os.path.join(profile, "transfers", f"upload-{attachment['id']}.part"), "wb") as f:
        f.write(content)
    payload = {"attachment": attachment, "conversation_id": conversation, "direction": "upload",
               "status": "paused", "received": 0, "error": None, "sharer": None, "destination": None}
    db = sqlite3.connect(os.path.join(profile, "chat.sqlite3"), timeout=10)
    with db:
        db.execute("INSERT INTO transfers (id, direction, payload) VALUES (?, 'upload', ?)",
                   (attachment["id"], json.dumps(payload)))
    db.close()
    return attachment


class HeadlessTransfers(unittest.TestCase):
    def setUp(self):
        self.service = Service("--test-controls", "--seed", "demo")
        self.home = tempfile.mkdtemp(prefix="pelnix-transfer-home-")
        os.environ["XDG_CONFIG_HOME"] = self.home
        os.environ["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=/nonexistent/pelnix-test-bus"
        self.data = tempfile.mkdtemp(prefix="pelnix-transfer-data-")
        self.clients = []

    def tearDown(self):
        for c in self.clients:
            if c.proc.poll() is None:
                c.close()
        self.service.stop()
        shutil.rmtree(self.data, ignore_errors=True)
        shutil.rmtree(self.home, ignore_errors=True)

    def start(self):
        client = Client(self.data)
        self.clients.append(client)
        client.ok("login", server=self.service.url, handle="alice", password="pelnix-alice", register=False)
        return client

    def requests(self, prefix):
        log = control(self.service, "GET", "/_test/requests")["requests"]
        return [r for r in log if r["path"].startswith(prefix)]

    def test_upload_survives_sigkill(self):
        alice = self.start()
        bob = alice.ok("find_user", handle="bob")
        conversation = alice.ok("create_conversation", request={"kind": "direct", "contact_id": bob["id"]})
        content = os.urandom(5_000_000)
        attachment = stage_upload(self.data, conversation, content)
        files = f"/v1/files/{attachment['id']}"
        # The fourth chunk never gets an answer: the process dies while it waits.
        control(self.service, "POST", "/_test/faults",
                {"path_prefix": files + "/chunks/", "method": "PUT", "skip": 3, "kind": "drop", "delay_ms": 30000})

        started = alice.ok("resume_transfer", id=attachment["id"], direction="upload")
        self.assertEqual((started["status"], started["received"]), ("running", 0))
        wait_for("the fourth chunk", lambda: len(self.requests(files + "/chunks/")) == 4)
        alice.proc.kill()
        alice.proc.wait(10)
        self.assertEqual([r["status"] for r in self.requests(files + "/chunks/")][:3], [200] * 3)
        control(self.service, "DELETE", "/_test/faults")
        control(self.service, "DELETE", "/_test/requests")

        alice = self.start()
        (listed,) = alice.ok("transfers")
        self.assertEqual((listed["status"], listed["received"], listed["error"]), ("paused", 3 * MIB, None))
        self.assertEqual(listed["sharer"]["handle"], "alice")
        alice.ok("resume_transfer", id=attachment["id"], direction="upload")
        done = wait_for("the upload", lambda: [t for t in alice.ok("transfers") if t["status"] != "running"])
        self.assertEqual((done[0]["status"], done[0]["received"]), ("complete", 5_000_000))

        sent = [(r["method"], r["path"], len(base64.b64decode(r["body_b64"])), r["status"])
                for r in self.requests("/v1/") if r["path"].startswith(("/v1/files/", "/v1/conversations/"))]
        self.assertEqual(sent, [
            ("POST", f"/v1/conversations/{conversation}/uploads", len(json.dumps(attachment, separators=(",", ":"))), 200),
            ("PUT", f"{files}/chunks/{3 * MIB}", MIB, 200),
            ("PUT", f"{files}/chunks/{4 * MIB}", 805_696, 200),
            ("POST", f"{files}/complete", 0, 201),
        ])
        self.assertFalse(os.path.exists(
            os.path.join(profile_dir(self.data), "transfers", f"upload-{attachment['id']}.part")))

    def test_commands_need_a_session_and_valid_arguments(self):
        client = Client(self.data)
        self.clients.append(client)
        some = str(uuid.uuid4())
        self.assertEqual(client.error("transfers"), {"message": "Sign in to continue", "expired": False})
        self.assertEqual(client.error("pause_transfer", id=some, direction="upload")["message"], "Sign in to continue")
        self.assertIn("direction", client.error("resume_transfer", id=some, direction="sideways"))
        client.ok("login", server=self.service.url, handle="alice", password="pelnix-alice", register=False)
        self.assertEqual(client.ok("transfers"), [])
        self.assertIsNone(client.ok("pause_transfer", id=some, direction="download"))
        self.assertEqual(client.error("discard_transfer", id=some, direction="download")["message"],
                         "This transfer is unavailable")
        self.assertIsNone(client.ok("logout"))

    def test_a_damaged_history_is_set_aside_at_the_next_sign_in(self):
        alice = self.start()
        bob = alice.ok("find_user", handle="bob")
        conversation = alice.ok("create_conversation", request={"kind": "direct", "contact_id": bob["id"]})
        for i in range(5):
            alice.ok("send_message", conversation=conversation, message=message(f"note {i}"))
        alice.ok("sync")
        before = alice.ok("messages", conversation=conversation)["items"]
        alice.close()

        # Its first page overwritten, the file is no database SQLite can read.
        history = os.path.join(profile_dir(self.data), "chat.sqlite3")
        with open(history, "r+b") as f:
            f.write(b"\0" * 4096)
        alice = Client(self.data)
        self.clients.append(alice)
        signed_in = alice.ok("login", server=self.service.url, handle="alice", password="pelnix-alice",
                             register=False)
        kept = [n for n in os.listdir(profile_dir(self.data)) if n.startswith("chat.sqlite3.damaged-")
                and not n.endswith(("-wal", "-shm"))]
        self.assertEqual(len(kept), 1)
        self.assertEqual(signed_in["notice"],
                         f"The local chat history was damaged: it was kept as {kept[0]} in the profile "
                         "folder, and a new one is filled again from the service.")
        alice.ok("sync")
        self.assertEqual(alice.ok("messages", conversation=conversation)["items"], before)


if __name__ == "__main__":
    unittest.main()
