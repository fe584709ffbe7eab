import base64

from support import ServiceCase, digest


class BulkSeeding(ServiceCase):
    def setUp(self):
        super().setUp()
        self.alice = self.account("alice")
        self.control = self.client()

    def bulk(self, body):
        return self.control.ok("POST", "/_test/bulk", body)

    def test_seeds_what_the_ordinary_routes_would_leave(self):
        picture = b"\x89PNG not really"
        made = self.bulk({
            "accounts": [{"handle": f"user{n}", "password": "password-1"} for n in range(3)],
            "contacts": [["alice", "user0"], ["alice", "user1"], ["alice", "user2"]],
            "conversations": [
                {"kind": "direct", "members": ["alice", "user0"], "created_at": 1000},
                {"kind": "group", "title": "Team", "members": ["alice", "user1", "user2"]},
            ],
            "blobs": {"pic": base64.b64encode(picture).decode()},
            "messages": [
                {"conversation": 0, "sender": "user0", "created_at": 2000, "text": "first"},
                {"conversation": 0, "sender": "alice", "created_at": 3000, "text": "quoting",
                 "reply_to": 0},
                {"conversation": 0, "sender": "user0", "created_at": 4000, "text": "oops",
                 "recalled": True},
                {"conversation": 1, "sender": "user1", "created_at": 5000,
                 "attachment": {"name": "p.png", "blob": "pic"}},
                {"conversation": 1, "sender": "alice", "created_at": 6000, "text": "ai",
                 "ai_provider": "grok", "readers": ["user2"]},
            ],
        })
        self.assertEqual(sorted(made["accounts"]), ["user0", "user1", "user2"])
        self.assertEqual((len(made["conversations"]), len(made["messages"])), (2, 5))

        page = self.sync(self.alice)
        direct, group = made["conversations"]
        self.assertEqual([c["id"] for c in page["directory"]["conversations"]], [group, direct])
        self.assertEqual([u["handle"] for u in page["directory"]["contacts"]], ["user0", "user1", "user2"])
        messages = page["messages"]
        self.assertEqual([m["seq"] for m in messages], [1, 2, 3, 4, 5])
        self.assertEqual(messages[1]["reply_to"], 1)
        self.assertEqual((messages[2]["text"], messages[2]["recalled"]), (None, True))
        self.assertEqual(page["recalls"], [{"seq": 6, "message_seq": 3}])
        self.assertEqual(messages[4]["ai_provider"], "grok")
        attachment = messages[3]["attachment"]
        self.assertEqual((attachment["size"], attachment["sha256"]), (len(picture), digest(picture)))
        self.assertEqual(self.alice.call("GET", f"/v1/files/{attachment['id']}/chunks/0")[1], picture)
        # The AI reply went to its readers only; the new accounts sign in as any other.
        u1 = self.client().ok("POST", "/v1/login", {"handle": "user1", "password": "password-1"})
        self.assertEqual(len(self.sync(self.client(u1["token"]))["messages"]), 1)

    def test_a_refused_body_changes_nothing(self):
        before = self.control.ok("GET", "/_test/state")
        cases = [
            ({"accounts": [{"handle": "alice", "password": "password-1"}]}, "handle"),
            ({"contacts": [["alice", "nobody"]]}, "unknown account"),
            ({"accounts": [{"handle": "user0", "password": "password-1"}],
              "conversations": [{"kind": "direct", "members": ["alice"]}]}, "two members"),
            ({"conversations": [{"kind": "group", "title": "T", "members": ["alice"]}],
              "messages": [{"conversation": 1, "sender": "alice", "created_at": 1, "text": "x"}]},
             "names no conversation"),
            ({"conversations": [{"kind": "group", "title": "T", "members": ["alice"]}],
              "messages": [{"conversation": 0, "sender": "alice", "created_at": 1, "text": "x",
                            "reply_to": 0}]}, "reply_to"),
            ({"conversations": [{"kind": "group", "title": "T", "members": ["alice"]}],
              "messages": [{"conversation": 0, "sender": "alice", "created_at": 1,
                            "attachment": {"name": "a", "blob": "missing"}}]}, "blob"),
        ]
        for body, why in cases:
            with self.subTest(why=why):
                status, answer, _ = self.control.call("POST", "/_test/bulk", body)
                self.assertEqual(status, 400)
                self.assertIn(why, answer["error"])
        self.assertEqual(self.control.ok("GET", "/_test/state"), before)
