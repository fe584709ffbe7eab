"""Sign-out and sign-in through pelnix-headless while another command of the session is still on
its way, against the stand-in service with its test controls."""

import json
import os
import secrets
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_headless_chat import Client  # noqa: E402
import test_headless_transfers as transfers  # noqa: E402
from test_headless_transfers import control, wait_for  # noqa: E402


class OverlappingClient(Client):
    """A headless client that can leave a call running and collect its answer later."""

    def __init__(self, data_dir):
        super().__init__(data_dir)
        self.answers = {}

    def start(self, command, **args):
        """Sends a call without waiting for it; answer() takes its answer."""
        return self.post({"command": command, "args": args})

    def post(self, line):
        self.next_id += 1
        self.proc.stdin.write(json.dumps(dict(line, id=self.next_id)) + "\n")
        self.proc.stdin.flush()
        return self.next_id

    def answer(self, call):
        while call not in self.answers:
            text = self.proc.stdout.readline()
            if not text:
                raise AssertionError(f"pelnix-headless ended before answering call {call}")
            line = json.loads(text)
            if "id" in line:
                self.answers[line["id"]] = text.rstrip("\n")
        return self.answers.pop(call)

    def send(self, line, what):
        return self.answer(self.post(line))


class HeadlessSession(unittest.TestCase):
    # The stand-in with its test controls and demo accounts, a key file of the test's own.
    setUp = transfers.HeadlessTransfers.setUp
    tearDown = transfers.HeadlessTransfers.tearDown

    def test_signing_in_again_while_the_old_sessions_sync_is_answered(self):
        alice = OverlappingClient(self.data)
        self.clients.append(alice)
        credentials = dict(server=self.service.url, handle="alice", password="pelnix-alice", register=False)
        user = alice.ok("login", **credentials)["user"]

        # The sync's answer is held back until the account has signed out and is signing in again:
        # the old client is still held by the sync when the new sign-in wants the profile.
        control(self.service, "POST", "/_test/faults", {"kind": "pass", "path": "/v1/sync", "delay_ms": 2000})
        since = control(self.service, "GET", "/_test/requests")["next"]
        sync = alice.start("sync")
        wait_for("the sync request", lambda: control(
            self.service, "GET", f"/_test/requests?since={since}&path=/v1/sync")["requests"])
        self.assertIsNone(alice.ok("logout"))

        # The sign-in goes ahead once the sync has let go of the old client.
        self.assertEqual(alice.ok("login", **credentials)["user"], user)
        self.assertEqual(json.loads(alice.answer(sync))["error"],
                         {"message": "The session has ended", "expired": False})
        # The new session is the one signed in, and it syncs.
        self.assertIn("directory", alice.ok("sync"))

    def test_no_copy_of_the_password_or_the_token_is_left_after_sign_out(self):
        """The process's memory, searched from inside through the test builds' command
        test_memory_copies (a process may read its own memory, dumpable or not), holds neither the
        password nor the token once the account has signed out."""
        client = Client(self.data)
        self.clients.append(client)
        password = "pw-" + secrets.token_hex(16)
        since = self.service.requests()["next"]
        client.ok("login", server=self.service.url, handle="memo", password=password, register=True)
        for _ in range(3):
            client.ok("sync")
        token = self.service.bearer_token(since)
        self.assertEqual(len(token), 64)
        self.assertTrue(client.ok("test_memory_copies", hex=token.encode().hex()),
                        "signed in, the client holds its token: the search sees it")
        self.assertIsNone(client.ok("logout"))
        # What the session's last tasks still held goes with them, a moment after the answer.
        for name, secret in (("password", password), ("token", token)):
            with self.subTest(name):
                left = []

                def none_left():
                    left[:] = client.ok("test_memory_copies", hex=secret.encode().hex())
                    return not left
                try:
                    wait_for(f"no copy of the {name}", none_left, limit=10)
                except AssertionError:
                    self.fail(f"{len(left)} copies of the {name} left: {left}")


if __name__ == "__main__":
    unittest.main()
