"""The sync page as it goes on the wire: its directory is kept encoded between changes and
written as kept, so every answer must still be exactly the page built afresh."""

import http.client
import json
import unittest
import uuid

from http_layer import Handler
from support import ServiceCase
from wire import dumps


def raw_sync(port, token, after=0):
    """The sync answer's body as it came, read in small pieces, so that a large one meets a
    socket with less room than it needs for every send of the service's."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    try:
        conn.request("GET", f"/v1/sync?after={after}&recall_after=0&delivery_acks=true",
                     headers={"authorization": "Bearer " + token})
        response = conn.getresponse()
        pieces = []
        while piece := response.read(1000):
            pieces.append(piece)
        return response.status, int(response.getheader("content-length")), b"".join(pieces)
    finally:
        conn.close()


def built_afresh(page):
    """The page as the service builds it from nothing: compact, its fields in their order."""
    return dumps({key: page[key] for key in ("directory", "messages", "recalls", "server_time",
                                             "delivery_batch")})


class KeptDirectory(ServiceCase):
    def setUp(self):
        super().setUp()
        self.alice, self.bob, self.carol = (self.account(h) for h in ("alice", "bob", "carol"))
        self.chat = self.direct(self.alice, self.bob)
        self.befriend(self.alice, self.carol)
        self.token = self.alice.token

    def served(self):
        status, length, body = raw_sync(self.port, self.token)
        self.assertEqual((status, length), (200, len(body)))
        page = json.loads(body)
        self.assertEqual(body, built_afresh(page))
        return page

    def test_every_change_is_served_and_an_unchanged_page_is_the_same(self):
        first = self.served()
        again = self.served()
        self.assertEqual(again["directory"], first["directory"])
        control = self.client()
        changes = [
            ("a message", lambda: self.send(self.bob, self.chat, "news")),
            ("a read mark", lambda: self.alice.ok("POST", f"/v1/conversations/{self.chat}/read?latest=true",
                                                  {"through": 1, "sent": []})),
            ("a remark", lambda: self.alice.ok("PUT", f"/v1/contacts/{self.carol.user['id']}",
                                               {"remark": "Caz", "contact_info": ""})),
            ("a group", lambda: self.alice.ok("POST", "/v1/conversations", {
                "kind": "group", "title": "Trip", "contact_ids": [self.carol.user["id"]]})),
            ("the receipts setting", lambda: self.alice.ok("PUT", "/v1/read-receipts", {"enabled": False})),
            ("a member gone", lambda: control.ok("POST", "/_test/leave",
                                                 {"handle": "bob", "conversation": self.chat})),
            ("a contact request", lambda: self.account("dave").ok("POST", "/v1/contacts", {
                "user_id": self.alice.user["id"], "greeting": "hello"})),
        ]
        last = first["directory"]
        for name, change in changes:
            with self.subTest(change=name):
                change()
                page = self.served()
                self.assertNotEqual(page["directory"], last)
                self.assertEqual(page["directory"], self.svc.directory(self.alice.user["id"]))
                last = page["directory"]
        # The history's message came with its page, with the directory of the same moment.
        self.assertEqual([m["text"] for m in self.served()["messages"]], ["news"])

    def test_a_directory_many_sends_long_arrives_whole(self):
        # Enough conversations that the answer is many times what the socket takes in one send.
        self.client().ok("POST", "/_test/bulk", {"conversations": [
            {"kind": "group", "title": f"{n:04d}" + "x" * 60, "members": ["alice", "bob", "carol"]}
            for n in range(2000)]})
        self.send(self.alice, self.chat, str(uuid.uuid4()))
        page = self.served()
        self.assertEqual(len(page["directory"]["conversations"]), 2001)
        self.assertGreater(len(built_afresh(page)), 800_000)


class ShortSends:
    """A socket that takes at most `room` bytes a send, as a full send buffer does."""

    def __init__(self, room):
        self.room = room
        self.taken = bytearray()

    def sendmsg(self, views):
        left = self.room
        for view in views:
            part = bytes(view[:left])
            self.taken += part
            left -= len(part)
            if not left:
                break
        return self.room - left


class GatheredWrite(unittest.TestCase):
    def test_pieces_go_out_whole_and_in_order_whatever_each_send_takes(self):
        pieces = [b"HTTP/1.1 200 OK\r\n\r\n", b"", b"a" * 70000, b"b", b"c" * 5000, b""]
        for room in (1, 7, 4096, 65536, 1 << 20):
            with self.subTest(room=room):
                handler = Handler.__new__(Handler)
                handler.connection = ShortSends(room)
                handler._write(pieces)
                self.assertEqual(bytes(handler.connection.taken), b"".join(pieces))
