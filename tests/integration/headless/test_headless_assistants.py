"""A person sets up, tests and removes an assistant for each provider through pelnix-headless,
and asks one about a conversation (messages and a picked file, the review, the send and the
published answer the other person sees), against the stand-in chat service and the stand-in AI
provider (HTTPS on loopback, trusted only through the test build's authority switch)."""

import json
import os
import secrets
import shutil
import sys
import tempfile
import time
import unittest
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_headless import Service  # noqa: E402
from test_headless_chat import Client, message  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from stand_in_ai import Provider, make_certificates  # noqa: E402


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

    def alice_and_bob(self):
        """Alice signed in on the test's client, Bob on a second one, contacts with a direct chat:
        (bob's client, alice's sign-in, bob's sign-in, the chat)."""
        bob_data = tempfile.mkdtemp(prefix="pelnix-ai-data-")
        bob = Client(bob_data)
        self.addCleanup(shutil.rmtree, bob_data, True)
        self.addCleanup(bob.close)
        alice = self.client
        a = alice.ok("login", server=self.service.url, handle="alice", password="correct horse", register=True)
        b = bob.ok("login", server=self.service.url, handle="bob", password="correct horse", register=True)
        alice.ok("add_contact", userId=b["user"]["id"], greeting="Hi")
        pending = bob.ok("sync")["directory"]["pending_contacts"]
        bob.ok("respond_contact", userId=a["user"]["id"], accept=True, requestId=pending[0]["request_id"])
        chat = alice.ok("create_conversation", request={"kind": "direct", "contact_id": b["user"]["id"]})
        return bob, a, b, chat

    def test_a_request_from_a_conversation_is_reviewed_sent_and_published(self):
        alice = self.client
        bob, a, b, chat = self.alice_and_bob()
        alice.ok("send_message", conversation=chat, message=message("Where do we meet?"))
        bob.ok("sync")
        bob.ok("send_message", conversation=chat, message=message("Not at the office"))
        bob.ok("send_message", conversation=chat, message=message("At the \"old\" café,\nnear the station"))
        alice.ok("sync")
        first, skipped, last = reversed(alice.ok("messages", conversation=chat)["items"])

        base = self.provider.url + "v1/"
        self.assertTrue(alice.ok("ai_test_connection", provider="deep_seek", baseUrl=base, key="sk-d")["authenticated"])
        alice.ok("ai_save_assistant", provider="deep_seek", name="seeker", model="deepseek-chat", baseUrl=base,
                 key="sk-d")

        view, draft = str(uuid.uuid4()), str(uuid.uuid4())
        ids = {"view": view, "draft": draft}
        self.assertEqual(alice.error("ai_open_view", window="private-invitation", view=view, conversation=chat),
                         {"message": "AI is only available in normal chats", "expired": False})
        self.assertIsNone(alice.ok("ai_open_view", view=view, conversation=chat))
        self.assertIsNone(alice.ok("ai_begin", **ids))

        notes = os.path.join(self.certs, "notes.txt")
        with open(notes, "w", encoding="utf-8") as f:
            f.write("Café Lumière\tplatform 2\n")
        alice.script_dialog([])
        self.assertIsNone(alice.ok("ai_pick_file", **ids))  # cancelled
        alice.script_dialog([notes])
        picked = alice.ok("ai_pick_file", **ids)
        self.assertEqual((picked["name"], picked["bytes"]), ("notes.txt", len("Café Lumière\tplatform 2\n".encode())))

        selection = {"provider": "deep_seek", "prompt": "  Where exactly?\n",
                     "scope": {"kind": "selected", "sequences": [first["seq"], last["seq"]]},
                     "files": [picked["id"]]}
        line = alice.raw_line("ai_prepare", selection=selection, **ids)
        review = json.loads(line)["ok"]
        self.assertEqual(review["endpoint"], base + "responses")
        self.assertEqual(review["assistant"], {"provider": "deep_seek", "name": "seeker", "model": "deepseek-chat",
                                               "base_url": base})
        self.assertEqual(review["snapshot"], {
            "prompt": "Where exactly?",
            "messages": [{"sender": "alice", "text": "Where do we meet?"},
                         {"sender": "bob", "text": "At the \"old\" café,\nnear the station"}],
            "files": [{"name": "notes.txt", "text": "Café Lumière\tplatform 2\n"}]})
        self.assertEqual(self.provider.requests()[-1]["path"], "/v1/models")  # nothing sent by preparing

        # A dialog cancelled now keeps the files and the reviewed request.
        alice.script_dialog([])
        self.assertIsNone(alice.ok("ai_pick_file", **ids))
        answer = alice.ok("ai_send", approval=review["id"], **ids)
        sent = self.provider.requests()[-1]
        self.assertEqual((sent["method"], self.provider.url[:-1] + sent["path"]), ("POST", review["endpoint"]))
        content = json.loads(Provider.body(sent))["input"][1]["content"].encode()
        # Byte for byte the review as the back end wrote it (the line ends with the reply's and
        # the line's closing braces).
        self.assertEqual(content, line.encode().split(b'"snapshot":', 1)[1][:-2])
        self.assertNotIn(skipped["text"].encode(), content)
        self.assertEqual(alice.error("ai_send", approval=review["id"], **ids)["message"], "Open a new AI request")
        self.assertEqual(answer["text"], "Answer from deepseek-chat: Where exactly?")

        alice.ok("publish_ai_reply", view=view, conversation=chat,
                 reply={"nonce": review["id"], "provider": "deep_seek", "text": answer["text"],
                        "created_at": answer["created_at"], "readers": [b["user"]["id"]]})
        bob.ok("sync")
        newest = bob.ok("messages", conversation=chat)["items"][0]
        self.assertEqual((newest["text"], newest["ai_provider"], newest["sender"]["handle"]),
                         (answer["text"], "deep_seek", "alice"))

    def test_an_answer_asked_before_a_sign_out_never_reaches_the_next_account(self):
        """Alice asks about her chat with Bob; the provider takes its time; she signs out and Bob
        signs in on the same device. The send ends as a failure, and her view cannot publish."""
        device = self.client  # Alice's first, then Bob's
        _, a, _, chat = self.alice_and_bob()
        device.ok("send_message", conversation=chat, message=message("Only between us"))
        device.ok("sync")

        base = self.provider.url + "v1/"
        device.ok("ai_save_assistant", provider="grok", name="grokky", model="grok-3", baseUrl=base, key="xai-alice")
        view, draft = str(uuid.uuid4()), str(uuid.uuid4())
        device.ok("ai_open_view", view=view, conversation=chat)
        device.ok("ai_begin", view=view, draft=draft)
        review = device.ok("ai_prepare", view=view, draft=draft, selection={
            "provider": "grok", "prompt": "Summarise", "scope": {"kind": "recent", "limit": 10}, "files": []})
        answer = {"output": [{"type": "message", "role": "assistant",
                              "content": [{"type": "output_text", "text": "Alice's private summary"}]}]}
        self.provider.control("POST", "/_test/script", {"path": "responses", "hold": True, "body": answer})
        send = device.start("ai_send", view=view, draft=draft, approval=review["id"])
        self.wait_for(lambda: any(r["path"] == "/v1/responses" for r in self.provider.requests()),
                      "the provider to be asked")

        device.ok("logout")
        device.ok("login", server=self.service.url, handle="bob", password="correct horse", register=False)
        self.provider.control("POST", "/_test/release")
        self.assertEqual(device.answer(send, "ai_send"),
                         {"id": send, "error": {"message": "The AI request ended when you signed out", "expired": False}})

        # The view belonged to Alice's session: Bob's cannot publish from it, whatever it carries.
        reply = {"nonce": review["id"], "provider": "grok", "text": "Alice's private summary",
                 "created_at": 1700000000000, "readers": [a["user"]["id"]]}
        self.assertEqual(device.error("publish_ai_reply", view=view, conversation=chat, reply=reply),
                         {"message": "Open a normal chat to ask an AI assistant", "expired": False})
        # A view opened in Bob's session publishes as Bob.
        mine = str(uuid.uuid4())
        device.ok("ai_open_view", view=mine, conversation=chat)
        device.ok("publish_ai_reply", view=mine, conversation=chat,
                  reply=dict(reply, nonce=str(uuid.uuid4()), text="Bob's own"))

        # Alice, a reader of both, got only Bob's.
        device.ok("logout")
        device.ok("login", server=self.service.url, handle="alice", password="correct horse", register=False)
        device.ok("sync")
        seen = {(m["text"], m["sender"]["handle"], m.get("ai_provider"))
                for m in device.ok("messages", conversation=chat)["items"]}
        self.assertEqual(seen, {("Bob's own", "bob", "grok"), ("Only between us", "alice", None)})

    def test_cancel_stops_a_request_the_provider_is_still_answering(self):
        """Alice sends, leaves the conversation's AI view for another one while the provider holds
        its answer, and cancels: the send ends at once without an answer, and nothing is kept for
        a page that comes back."""
        device = self.client
        _, _, _, chat = self.alice_and_bob()
        device.ok("send_message", conversation=chat, message=message("Where do we meet?"))
        device.ok("sync")
        device.ok("ai_save_assistant", provider="grok", name="grokky", model="grok-3",
                  baseUrl=self.provider.url + "v1/", key="xai-alice")
        view, draft = str(uuid.uuid4()), str(uuid.uuid4())
        device.ok("ai_open_view", view=view, conversation=chat)
        device.ok("ai_begin", view=view, draft=draft)
        review = device.ok("ai_prepare", view=view, draft=draft, selection={
            "provider": "grok", "prompt": "Where?", "scope": {"kind": "recent", "limit": 10}, "files": []})
        self.provider.control("POST", "/_test/script", {"path": "responses", "hold": True, "body": {}})
        send = device.start("ai_send", view=view, draft=draft, approval=review["id"])
        self.wait_for(lambda: any(r["path"] == "/v1/responses" for r in self.provider.requests()),
                      "the provider to be asked")
        other = str(uuid.uuid4())
        device.ok("ai_open_view", view=other, conversation=chat)
        # Cancelling a draft that is not being sent stops nothing.
        self.assertIsNone(device.ok("ai_cancel", view=other, draft=str(uuid.uuid4())))
        self.assertIsNone(device.ok("ai_cancel", view=other, draft=draft))
        # Without waiting for the provider: each call read after the send's answer keeps it aside.
        self.wait_for(lambda: device.ok("ai_assistants") is not None and send in device.early, "the send to end")
        self.assertEqual(device.answer(send, "ai_send"),
                         {"id": send, "error": {"message": "The AI request was cancelled", "expired": False}})
        self.provider.control("POST", "/_test/release")
        self.assertEqual(device.ok("kept_outcomes"), {"sends": [], "ai_answers": []})
        self.assertEqual(len([r for r in self.provider.requests() if r["path"] == "/v1/responses"]), 1)

    def test_the_plain_key_is_gone_once_each_command_is_done(self):
        """The process's memory, searched from inside through the test builds' command
        test_memory_copies, holds no copy of a key once the send, the connection test or the
        removal that needed it has answered: nothing of curl's or GnuTLS's buffers, nothing of the
        connection, which closes after its answer."""
        device = self.client
        _, _, _, chat = self.alice_and_bob()
        device.ok("send_message", conversation=chat, message=message("Where do we meet?"))
        device.ok("sync")
        stored, typed = "xai-" + secrets.token_hex(16), "xai-" + secrets.token_hex(16)
        base = self.provider.url + "v1/"
        ask = {"provider": "grok", "prompt": "Where?", "scope": {"kind": "recent", "limit": 10}, "files": []}

        def copies(key):
            return device.ok("test_memory_copies", hex=key.encode().hex())

        def none_left(key, after):
            left = []

            def gone():
                left[:] = copies(key)
                return not left
            try:
                self.wait_for(gone, f"no copy of the key after {after}", timeout=10)
            except AssertionError:
                self.fail(f"{len(left)} copies of the key left after {after}: {left}")

        device.ok("ai_save_assistant", provider="grok", name="grokky", model="grok-3", baseUrl=base, key=stored)
        none_left(stored, "ai_save_assistant")
        view, draft = str(uuid.uuid4()), str(uuid.uuid4())
        device.ok("ai_open_view", view=view, conversation=chat)
        device.ok("ai_begin", view=view, draft=draft)
        review = device.ok("ai_prepare", view=view, draft=draft, selection=ask)
        # While the provider works on it, the key is in memory, and the search finds it.
        self.provider.control("POST", "/_test/script", {"path": "responses", "hold": True, "body": {"output": []}})
        send = device.start("ai_send", view=view, draft=draft, approval=review["id"])
        self.wait_for(lambda: any(r["path"] == "/v1/responses" for r in self.provider.requests()),
                      "the provider to be asked")
        self.assertTrue(copies(stored), "the search sees the key while the send needs it")
        self.provider.control("POST", "/_test/release")
        self.assertEqual(device.answer(send)["error"]["message"],
                         "The AI provider returned no answer. Try a shorter prompt or a different model.")
        none_left(stored, "ai_send")

        draft = str(uuid.uuid4())
        device.ok("ai_begin", view=view, draft=draft)
        review = device.ok("ai_prepare", view=view, draft=draft, selection=ask)
        self.assertEqual(device.ok("ai_send", view=view, draft=draft, approval=review["id"])["text"],
                         "Answer from grok-3: Where?")
        none_left(stored, "a send answered")

        self.assertTrue(device.ok("ai_test_connection", provider="grok", baseUrl=base, key=typed)["authenticated"])
        none_left(typed, "ai_test_connection with a typed key")
        self.assertTrue(device.ok("ai_test_connection", provider="grok", baseUrl=base)["authenticated"])
        none_left(stored, "ai_test_connection with the stored key")
        device.ok("ai_remove_assistant", provider="grok")
        none_left(stored, "ai_remove_assistant")

    def wait_for(self, condition, what, timeout=60):
        deadline = time.monotonic() + timeout
        while not condition():
            if time.monotonic() > deadline:
                self.fail(f"waited {timeout} s for {what}")
            time.sleep(0.05)


if __name__ == "__main__":
    unittest.main()
