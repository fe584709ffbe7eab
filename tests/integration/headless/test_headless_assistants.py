"""A person sets up, tests and removes an assistant for each provider through pelnix-headless,
and asks one about a conversation (messages and a picked file, the review, the send and the
published answer the other person sees), against the stand-in chat service and the stand-in AI
provider (HTTPS on loopback, trusted only through the test build's authority switch)."""

import json
import os
import shutil
import sys
import tempfile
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

    def test_a_request_from_a_conversation_is_reviewed_sent_and_published(self):
        alice = self.client
        bob_data = tempfile.mkdtemp(prefix="pelnix-ai-data-")
        bob = Client(bob_data)  # the first client is Alice's
        self.addCleanup(shutil.rmtree, bob_data, True)
        self.addCleanup(bob.close)
        a = alice.ok("login", server=self.service.url, handle="alice", password="correct horse", register=True)
        b = bob.ok("login", server=self.service.url, handle="bob", password="correct horse", register=True)
        alice.ok("add_contact", userId=b["user"]["id"], greeting="Hi")
        pending = bob.ok("sync")["directory"]["pending_contacts"]
        bob.ok("respond_contact", userId=a["user"]["id"], accept=True, requestId=pending[0]["request_id"])
        chat = alice.ok("create_conversation", request={"kind": "direct", "contact_id": b["user"]["id"]})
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

        alice.ok("publish_ai_reply", conversation=chat,
                 reply={"nonce": review["id"], "provider": "deep_seek", "text": answer["text"],
                        "created_at": answer["created_at"], "readers": [b["user"]["id"]]})
        bob.ok("sync")
        newest = bob.ok("messages", conversation=chat)["items"][0]
        self.assertEqual((newest["text"], newest["ai_provider"], newest["sender"]["handle"]),
                         (answer["text"], "deep_seek", "alice"))


if __name__ == "__main__":
    unittest.main()
