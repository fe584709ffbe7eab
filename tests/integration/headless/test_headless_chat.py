"""Two accounts chat through pelnix-headless against the stand-in service, one call at a time as
a page would make them: contacts, a conversation both ways with a quote, search, recall, hiding,
read receipts, and a group invite joined by code, with the texts the page shows."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_headless import HEADLESS, Service  # noqa: E402


class Client:
    """One pelnix-headless process; call() sends a line and waits for its answer, start() sends one
    whose answer answer() waits for later, while other calls go on."""

    def __init__(self, data_dir):
        env = dict(os.environ, PELNIX_DATA_DIR=data_dir)
        self.proc = subprocess.Popen([HEADLESS], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env, text=True)
        self.next_id = 0
        self.early = {}  # answers of started calls that came while another was waited for

    def start(self, command, **args):
        self.next_id += 1
        self.proc.stdin.write(json.dumps({"command": command, "args": args, "id": self.next_id}) + "\n")
        self.proc.stdin.flush()
        return self.next_id

    def answer(self, call_id, what="a started call"):
        """The parsed answer line of a call start() sent."""
        return json.loads(self.wait(call_id, what))

    def call(self, command, **args):
        return json.loads(self.raw_line(command, **args))

    def raw_line(self, command, window=None, **args):
        """The answer line as the driver wrote it (the reply keeps the back end's own bytes)."""
        line = {"command": command, "args": args}
        if window is not None:
            line["window"] = window
        return self.send(line, command)

    def script_dialog(self, paths):
        """The answer of the next native dialog; an empty list cancels it."""
        self.send({"script": "dialog", "paths": paths}, "dialog")

    def send(self, line, what):
        self.next_id += 1
        self.proc.stdin.write(json.dumps(dict(line, id=self.next_id)) + "\n")
        self.proc.stdin.flush()
        return self.wait(self.next_id, what)

    def wait(self, call_id, what):
        if call_id in self.early:
            return self.early.pop(call_id)
        while True:
            text = self.proc.stdout.readline()
            if not text:
                raise AssertionError(f"pelnix-headless ended during {what}")
            got = json.loads(text).get("id")
            if got == call_id:
                return text.rstrip("\n")
            if got is not None:
                self.early[got] = text.rstrip("\n")

    def ok(self, command, **args):
        out = self.call(command, **args)
        if "ok" not in out:
            raise AssertionError(f"{command} {args}: {out}")
        return out["ok"]

    def error(self, command, **args):
        out = self.call(command, **args)
        if "error" not in out:
            raise AssertionError(f"{command} {args} did not fail: {out}")
        return out["error"]

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(60)
        self.proc.stdout.close()


def message(text, reply_to=None):
    m = {"nonce": str(uuid.uuid4()), "text": text}
    if reply_to is not None:
        m["reply_to"] = reply_to
    return m


class HeadlessChat(unittest.TestCase):
    def setUp(self):
        self.service = Service()
        self.home = tempfile.mkdtemp(prefix="pelnix-chat-home-")
        os.environ["XDG_CONFIG_HOME"] = self.home
        os.environ["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=/nonexistent/pelnix-test-bus"
        self.dirs = [tempfile.mkdtemp(prefix="pelnix-chat-data-") for _ in range(2)]
        self.alice, self.bob = Client(self.dirs[0]), Client(self.dirs[1])

    def tearDown(self):
        for c in (self.alice, self.bob):
            c.close()
        self.service.stop()
        for d in self.dirs + [self.home]:
            shutil.rmtree(d, ignore_errors=True)

    def register(self, client, handle):
        return client.ok("login", server=self.service.url, handle=handle, password="correct horse",
                         register=True)["user"]

    def test_polls_that_find_the_page_as_it_was_still_see_each_change(self):
        # Once a page came as the last one did, the next ones are compared as they come in and
        # their directory is not looked at again: a change to it, or to what follows it, must
        # still reach the answer.
        alice, bob = self.alice, self.bob
        a, b = self.register(alice, "alice"), self.register(bob, "bob")
        held = alice.ok("sync")
        changes = [
            ("a contact request", lambda: bob.ok("add_contact", userId=a["id"], greeting="Hi Alice"),
             lambda s: [(p["user"], p["incoming"]) for p in s["directory"]["pending_contacts"]] == [(b, True)]),
            ("the request taken", lambda: alice.ok("respond_contact", userId=b["id"], accept=True,
                                                   requestId=held["directory"]["pending_contacts"][0]["request_id"]),
             lambda s: s["directory"]["contacts"] == [b]),
        ]
        for name, change, seen in changes:
            with self.subTest(change=name):
                for _ in range(3):
                    same = alice.ok("sync", revision=held["revision"])
                    self.assertEqual((same["directory"], same["revision"]), (None, held["revision"]))
                change()
                state = alice.ok("sync", revision=held["revision"])
                self.assertNotEqual(state["revision"], held["revision"])
                self.assertTrue(seen(state), state["directory"])
                held = state
        chat = bob.ok("create_conversation", request={"kind": "direct", "contact_id": a["id"]})
        alice.ok("sync", revision=held["revision"])
        self.assertIsNone(bob.ok("send_message", conversation=chat, message=message("late news")))
        alice.ok("sync")
        self.assertEqual([m["text"] for m in alice.ok("messages", conversation=chat)["items"]], ["late news"])

    def test_two_accounts_chat(self):
        alice, bob = self.alice, self.bob
        a, b = self.register(alice, "alice"), self.register(bob, "bob")

        # Contacts.
        self.assertEqual(alice.error("find_user", handle="b b"),
                         {"expired": False, "message": "Enter a valid account handle"})
        self.assertEqual(alice.ok("find_user", handle=" BOB "), b)
        self.assertIsNone(alice.ok("add_contact", userId=b["id"], greeting="Hi Bob"))
        pending = bob.ok("sync")["directory"]["pending_contacts"]
        self.assertEqual([(p["user"], p["incoming"]) for p in pending], [(a, True)])
        self.assertIsNone(bob.ok("respond_contact", userId=a["id"], accept=True, requestId=pending[0]["request_id"]))
        chat = alice.ok("create_conversation", request={"kind": "direct", "contact_id": b["id"]})

        # Both ways, with a quote.
        self.assertIsNone(alice.ok("send_message", conversation=chat, message=message("Hello Bob")))
        bob.ok("sync")
        hello = bob.ok("messages", conversation=chat)["items"][0]
        self.assertEqual((hello["text"], hello["sender"]), ("Hello Bob", a))
        self.assertIsNone(bob.ok("send_message", conversation=chat, message=message("Hi Alice!", hello["seq"])))
        state = alice.ok("sync")
        self.assertEqual(list(state.keys()),
                         ["directory", "recalled", "server_now", "last_seq", "latest_ai_seq", "revision"])
        # A page that holds this revision gets the same answer without the directory and the list.
        held = alice.ok("sync", revision=state["revision"])
        self.assertEqual((held["directory"], held["recalled"], held["revision"], held["last_seq"]),
                         (None, None, state["revision"], state["last_seq"]))
        page = alice.ok("messages", conversation=chat)
        self.assertEqual([m["text"] for m in page["items"]], ["Hi Alice!", "Hello Bob"])
        self.assertFalse(page["has_more"])
        quoted = alice.ok("quoted_message", conversation=chat, seq=page["items"][0]["reply_to"])
        self.assertEqual(quoted["text"], "Hello Bob")
        self.assertEqual(alice.error("send_message", conversation=chat, message=message("x", 424242)),
                         {"expired": False, "message": "This quoted message is unavailable"})

        # Search.
        self.assertEqual([m["text"] for m in alice.ok("messages", conversation=chat, search="  ALICE ")["items"]],
                         ["Hi Alice!"])

        # Read receipts: Bob reads, Alice sees her message read.
        bob.ok("sync")
        bob_page = bob.ok("messages", conversation=chat)["items"]
        self.assertEqual([m["text"] for m in bob_page], ["Hi Alice!", "Hello Bob"])
        self.assertIsNone(bob.ok("read_update", conversation=chat,
                                 update={"through": bob_page[0]["seq"], "sent": [], "viewed": hello["seq"]}))
        mine = page["items"][1]["seq"]
        self.assertEqual(alice.ok("read_update", conversation=chat, update={"sent": [mine]}),
                         {"seq": mine, "status": "read"})
        self.assertEqual(alice.error("read_update", conversation=chat, update={"through": 999999, "sent": []}),
                         {"expired": False, "message": "Wait for the conversation to finish syncing"})

        # Recall and hide.
        self.assertIsNone(alice.ok("recall_message", conversation=chat, seq=mine))
        state = bob.ok("sync")
        self.assertEqual(state["recalled"], [hello["seq"]])
        recalled = bob.ok("messages", conversation=chat)["items"][1]
        self.assertEqual((recalled["recalled"], recalled["text"]), (True, None))
        self.assertIsNone(bob.ok("hide_message", conversation=chat, seq=bob_page[0]["seq"]))
        conversation = bob.ok("directory")["conversations"][0]
        self.assertEqual(conversation["preview"], "Message recalled")
        self.assertEqual(bob.error("hide_message", conversation=str(uuid.uuid4()), seq=hello["seq"]),
                         {"expired": False, "message": "This message is unavailable"})
        self.assertEqual(bob.error("read_update", conversation=chat, update={"sent": [], "viewed": hello["seq"]}),
                         {"expired": False, "message": "This message is unavailable"})

        # A group by invite code.
        group = alice.ok("create_conversation", request={"kind": "group", "title": "Weekend", "contact_ids": []})
        invite = alice.ok("group_invite", conversation=group)
        self.assertEqual(list(invite.keys()), ["code", "expires_at"])
        self.assertEqual(bob.ok("group_preview", code=invite["code"]),
                         {"id": group, "title": "Weekend", "member_count": 1})
        self.assertEqual(bob.ok("group_join", code=invite["code"]), group)
        self.assertIsNone(bob.ok("send_message", conversation=group, message=message("I'm in")))
        alice.ok("sync")
        self.assertEqual([m["text"] for m in alice.ok("messages", conversation=group)["items"]], ["I'm in"])

        # Signed out, nothing of this is reachable.
        self.assertIsNone(bob.ok("logout"))
        self.assertEqual(bob.error("messages", conversation=chat), {"expired": False, "message": "Sign in to continue"})


if __name__ == "__main__":
    unittest.main()
