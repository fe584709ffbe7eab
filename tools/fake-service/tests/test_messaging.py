import uuid

from support import ServiceCase


def texts(page):
    return [m["text"] for m in page["messages"]]


class FanOutAndSequence(ServiceCase):
    def setUp(self):
        super().setUp()
        self.alice, self.bob, self.carol = (self.account(h) for h in ("alice", "bob", "carol"))
        self.direct_ab = self.direct(self.alice, self.bob)
        self.befriend(self.alice, self.carol)
        self.group = self.alice.ok("POST", "/v1/conversations", {
            "kind": "group", "title": "Trip",
            "contact_ids": [self.bob.user["id"], self.carol.user["id"]]})["id"]

    def test_each_member_gets_every_message_in_one_ascending_sequence(self):
        sent = [(self.alice, self.direct_ab, "one"), (self.carol, self.group, "two"),
                (self.bob, self.direct_ab, "three"), (self.alice, self.group, "four")]
        own_seqs = [self.send(who, cid, text) for who, cid, text in sent]
        expected = {"alice": ["one", "two", "three", "four"], "bob": ["one", "two", "three", "four"],
                    "carol": ["two", "four"]}
        for client in (self.alice, self.bob, self.carol):
            with self.subTest(account=client.user["handle"]):
                page = self.sync(client)
                self.assertEqual(texts(page), expected[client.user["handle"]])
                seqs = [m["seq"] for m in page["messages"]]
                self.assertEqual(seqs, list(range(1, len(seqs) + 1)))
                for message in page["messages"]:
                    self.assertEqual(set(message), {"seq", "conversation_id", "sender", "created_at",
                                                    "text", "attachment", "recalled"})
        # Each sender learns its own seq: carol's first message is her seq 1.
        self.assertEqual(own_seqs, [1, 1, 3, 4])
        self.assertEqual(texts(self.sync(self.alice, after=2)), ["three", "four"])

    def test_pages_hold_at_most_100_messages_and_name_a_delivery_batch(self):
        for i in range(150):
            self.send(self.alice, self.direct_ab, f"m{i}")
        first = self.sync(self.bob)
        self.assertEqual(len(first["messages"]), 100)
        self.assertIsNotNone(first["delivery_batch"])
        second = self.sync(self.bob, after=first["messages"][-1]["seq"])
        self.assertEqual(texts(second), [f"m{i}" for i in range(100, 150)])
        last = self.sync(self.bob, after=second["messages"][-1]["seq"])
        self.assertEqual((last["messages"], last["delivery_batch"]), ([], None))
        self.assertIsNone(self.sync(self.bob, acks=False)["delivery_batch"])
        self.assertIsInstance(last["server_time"], int)

    def test_quotes_point_at_each_readers_own_seq(self):
        self.send(self.alice, self.group, "group chatter")  # shifts alice's and bob's seqs alike
        self.send(self.carol, self.group, "more")
        befriend_other = self.account("dave")
        lone = self.direct(self.alice, befriend_other)
        self.send(self.alice, lone, "only alice and dave see this")
        question = self.send(self.bob, self.direct_ab, "question?")
        alice_seq = self.sync(self.alice)["messages"][-1]["seq"]
        self.assertNotEqual(alice_seq, question)
        self.send(self.alice, self.direct_ab, "answer", reply_to=alice_seq)
        reply = self.sync(self.bob)["messages"][-1]
        self.assertEqual((reply["text"], reply["reply_to"]), ("answer", question))
        status, _, _ = self.alice.call("POST", f"/v1/conversations/{self.direct_ab}/messages",
                                       {"nonce": str(uuid.uuid4()), "text": "x", "reply_to": 1})
        self.assertEqual(status, 400)  # seq 1 of alice is in the group

    def test_a_retried_nonce_makes_no_second_message(self):
        body = {"nonce": str(uuid.uuid4()), "text": "once", "reply_to": None}
        path = f"/v1/conversations/{self.direct_ab}/messages"
        first = self.alice.call("POST", path, body)
        again = self.alice.call("POST", path, body)
        self.assertEqual((first[0], again[0]), (201, 200))
        self.assertEqual(first[1], again[1])
        self.assertEqual(texts(self.sync(self.bob)), ["once"])
        self.assertEqual(self.alice.call("POST", path, dict(body, text="twice"))[0], 409)

    def test_ai_replies_reach_only_the_chosen_readers(self):
        path = f"/v1/conversations/{self.group}/ai-replies"
        reply = {"nonce": str(uuid.uuid4()), "provider": "deep_seek", "text": "Summary",
                 "created_at": 1_700_000_000_000, "readers": [self.bob.user["id"]]}
        self.alice.ok("POST", path, reply)
        seen = self.sync(self.bob)["messages"]
        self.assertEqual([(m["text"], m["ai_provider"], m["created_at"]) for m in seen],
                         [("Summary", "deep_seek", 1_700_000_000_000)])
        self.assertEqual(self.sync(self.carol)["messages"], [])
        refusals = [dict(reply, nonce=str(uuid.uuid4()), provider="openai"),
                    dict(reply, nonce=str(uuid.uuid4()), readers=[str(uuid.uuid4())])]
        for body in refusals:
            with self.subTest(body=body):
                self.assertEqual(self.alice.call("POST", path, body)[0], 400)

    def test_message_refusals(self):
        stranger = self.account("eve")
        path = f"/v1/conversations/{self.direct_ab}/messages"
        good = {"nonce": str(uuid.uuid4()), "text": "hi", "reply_to": None}
        cases = [
            (self.alice, dict(good, text="   "), 400),
            (self.alice, dict(good, text="x" * 8193), 413),
            (self.alice, {"text": "hi"}, 400),
            (self.alice, dict(good, nonce="not-a-uuid"), 400),
            (stranger, good, 404),
        ]
        for client, body, status in cases:
            with self.subTest(body=str(body)[:60]):
                self.assertEqual(client.call("POST", path, body)[0], status)
        self.assertEqual(self.alice.call("POST", path, raw=b"{not json")[0], 400)


class Recalls(ServiceCase):
    def setUp(self):
        super().setUp()
        self.alice, self.bob = self.account("alice"), self.account("bob")
        self.conversation = self.direct(self.alice, self.bob)

    def recall(self, client, seq):
        return client.call("DELETE", f"/v1/conversations/{self.conversation}/messages/{seq}")[0]

    def test_unfetched_messages_come_in_recalled_form_and_every_recall_is_announced(self):
        first = self.send(self.alice, self.conversation, "seen before the recall")
        bob_first = self.sync(self.bob)["messages"][0]
        second = self.send(self.alice, self.conversation, "never seen")
        self.assertEqual([self.recall(self.alice, s) for s in (second, first)], [204, 204])

        page = self.sync(self.bob, after=bob_first["seq"])
        unseen = page["messages"][0]
        self.assertEqual((unseen["text"], unseen["attachment"], unseen["recalled"]), (None, None, True))
        recalls = page["recalls"]
        self.assertEqual([r["message_seq"] for r in recalls], [unseen["seq"], bob_first["seq"]])
        for recall in recalls:
            self.assertGreater(recall["seq"], recall["message_seq"])
        self.assertLess(recalls[0]["seq"], recalls[1]["seq"])
        after_first = self.sync(self.bob, after=unseen["seq"], recall_after=recalls[0]["seq"])
        self.assertEqual(after_first["recalls"], recalls[1:])
        conversation = page["directory"]["conversations"][0]
        self.assertEqual((conversation["preview"], conversation["unread"]), ("Message recalled", 0))

    def test_who_and_when(self):
        mine = self.send(self.alice, self.conversation, "mine")
        self.assertEqual(self.recall(self.bob, self.sync(self.bob)["messages"][0]["seq"]), 403)
        self.assertEqual(self.recall(self.alice, 999), 404)
        self.assertEqual(self.recall(self.alice, mine), 204)
        self.assertEqual(self.recall(self.alice, mine), 409)
        late = self.send(self.alice, self.conversation, "late")
        self.svc.shift_ms += 5 * 60 * 1000 + 1
        self.assertEqual(self.recall(self.alice, late), 403)


class ReadStateAndReceipts(ServiceCase):
    def setUp(self):
        super().setUp()
        self.alice, self.bob = self.account("alice"), self.account("bob")
        self.conversation = self.direct(self.alice, self.bob)

    def receipt(self, sent, latest=True):
        query = "?latest=true" if latest else ""
        return self.alice.ok("POST", f"/v1/conversations/{self.conversation}/read{query}",
                             {"through": None, "sent": [sent]})

    def test_receipts_follow_delivery_and_reading(self):
        seq = self.send(self.alice, self.conversation, "did you get this?")
        self.assertEqual(self.receipt(seq), {"receipt": None})
        page = self.sync(self.bob)
        self.bob.ok("POST", "/v1/sync/ack", {"batches": [page["delivery_batch"], str(uuid.uuid4())]})
        self.assertEqual(self.receipt(seq), {"receipt": {"seq": seq, "status": "delivered"}})
        bob_seq = page["messages"][0]["seq"]
        self.bob.ok("POST", f"/v1/conversations/{self.conversation}/read?latest=true",
                    {"through": bob_seq, "sent": []})
        self.assertEqual(self.receipt(seq), {"receipt": {"seq": seq, "status": "read"}})
        self.assertEqual(self.receipt(seq, latest=False), [seq])
        self.bob.ok("PUT", "/v1/read-receipts", {"enabled": False})
        self.assertEqual(self.receipt(seq), {"receipt": {"seq": seq, "status": "delivered"}})
        self.assertFalse(self.sync(self.bob)["directory"]["read_receipts"])

    def test_viewing_a_message_counts_as_reading_it(self):
        seq = self.send(self.alice, self.conversation, "look")
        bob_seq = self.sync(self.bob)["messages"][0]["seq"]
        self.bob.ok("POST", f"/v1/conversations/{self.conversation}/read?latest=true",
                    {"through": None, "sent": [], "viewed": bob_seq})
        self.assertEqual(self.receipt(seq)["receipt"]["status"], "read")
        status = self.bob.call("POST", f"/v1/conversations/{self.conversation}/read",
                               {"through": None, "sent": [], "viewed": 999})[0]
        self.assertEqual(status, 400)

    def test_directory_counts_unread_and_previews(self):
        long_text = "x" * 150
        for text in ("one", "two", long_text):
            self.send(self.alice, self.conversation, text)
        self.send(self.bob, self.conversation, "own messages are never unread")
        page = self.sync(self.bob)
        entry = page["directory"]["conversations"][0]
        self.assertEqual((entry["unread"], entry["latest_seq"], entry["read_through"]), (3, 4, 0))
        self.assertEqual(entry["preview"], "own messages are never unread")
        self.bob.ok("POST", f"/v1/conversations/{self.conversation}/read?latest=true",
                    {"through": 2, "sent": []})
        entry = self.sync(self.bob)["directory"]["conversations"][0]
        self.assertEqual((entry["unread"], entry["read_through"]), (1, 2))
        alice_entry = self.sync(self.alice)["directory"]["conversations"][0]
        self.assertEqual(alice_entry["title"], None)
        self.assertEqual(alice_entry["members"], [self.alice.user, self.bob.user])


class GroupsAndInvites(ServiceCase):
    def test_invite_codes(self):
        alice, bob, carol = self.account("alice"), self.account("bob"), self.account("carol")
        direct = self.direct(alice, bob)
        self.assertEqual(alice.call("POST", "/v1/conversations", {
            "kind": "group", "title": "G", "contact_ids": [carol.user["id"]]})[0], 403)
        self.assertEqual(alice.call("POST", "/v1/conversations",
                                    {"kind": "group", "title": " ", "contact_ids": []})[0], 400)
        group = alice.ok("POST", "/v1/conversations",
                         {"kind": "group", "title": "Book club", "contact_ids": [bob.user["id"]]})["id"]
        self.assertEqual(alice.call("POST", f"/v1/conversations/{direct}/invite")[0], 409)
        self.assertEqual(carol.call("POST", f"/v1/conversations/{group}/invite")[0], 404)
        invite = alice.ok("POST", f"/v1/conversations/{group}/invite")
        self.assertGreater(invite["expires_at"], self.svc.now())
        code = {"code": invite["code"]}
        self.assertEqual(carol.ok("POST", "/v1/group-invites/preview", code),
                         {"id": group, "title": "Book club", "member_count": 2})
        self.assertEqual(carol.ok("POST", "/v1/group-invites/join", code), {"id": group})
        self.assertEqual(carol.ok("POST", "/v1/group-invites/join", code), {"id": group})
        self.send(bob, group, "welcome")
        self.assertEqual(texts(self.sync(carol)), ["welcome"])
        self.svc.shift_ms += 7 * 24 * 3600 * 1000
        self.assertEqual(carol.call("POST", "/v1/group-invites/preview", code)[0], 404)
        self.assertEqual(carol.call("POST", "/v1/group-invites/preview",
                                    {"code": str(uuid.uuid4())})[0], 404)
        again = alice.call("POST", "/v1/conversations", {"kind": "direct", "contact_id": bob.user["id"]})
        self.assertEqual((again[0], again[1]), (200, {"id": direct}))
