import os
import uuid

from support import CHUNK, ServiceCase, digest


class ChunkedFiles(ServiceCase):
    def setUp(self):
        super().setUp()
        self.alice, self.bob = self.account("alice"), self.account("bob")
        self.conversation = self.direct(self.alice, self.bob)
        self.data = os.urandom(2 * CHUNK + 1234)
        self.attachment = {"id": str(uuid.uuid4()), "name": "report.pdf", "kind": "file",
                           "size": len(self.data), "sha256": digest(self.data)}
        self.fid = self.attachment["id"]

    def start(self, attachment=None):
        return self.alice.call("POST", f"/v1/conversations/{self.conversation}/uploads",
                               attachment or self.attachment)

    def put(self, offset, data):
        return self.alice.call("PUT", f"/v1/files/{self.fid}/chunks/{offset}", raw=data)

    def upload_all(self):
        self.start()
        for offset in range(0, len(self.data), CHUNK):
            self.put(offset, self.data[offset:offset + CHUNK])
        return self.alice.ok("POST", f"/v1/files/{self.fid}/complete")

    def test_upload_resumes_where_the_service_stands_and_publishes_the_attachment(self):
        status, progress, _ = self.start()
        self.assertEqual((status, progress), (201, {"received": 0, "complete": False}))
        self.assertEqual(self.put(0, self.data[:CHUNK])[1], {"received": CHUNK, "complete": False})
        # A restart asks again and goes on from what the service holds.
        self.assertEqual(self.start()[1], {"received": CHUNK, "complete": False})
        refusals = [(0, self.data[:CHUNK], 409), (CHUNK, self.data[CHUNK:CHUNK + 10], 400)]
        for offset, data, expected in refusals:
            with self.subTest(offset=offset, size=len(data)):
                self.assertEqual(self.put(offset, data)[0], expected)
        self.assertEqual(self.alice.call("POST", f"/v1/files/{self.fid}/complete")[0], 409)
        self.put(CHUNK, self.data[CHUNK:2 * CHUNK])
        self.assertEqual(self.put(2 * CHUNK, self.data[2 * CHUNK:])[1],
                         {"received": len(self.data), "complete": False})
        self.alice.ok("POST", f"/v1/files/{self.fid}/complete")
        self.assertEqual(self.start()[1], {"received": len(self.data), "complete": True})
        self.alice.ok("POST", f"/v1/files/{self.fid}/complete")  # repeated: no second message
        messages = self.sync(self.bob)["messages"]
        self.assertEqual([(m["text"], m["attachment"]) for m in messages], [(None, self.attachment)])
        preview = self.sync(self.bob)["directory"]["conversations"][0]["preview"]
        self.assertEqual(preview, "report.pdf")

    def test_chunks_download_from_their_byte_offset(self):
        self.upload_all()
        cases = [(0, self.data[:CHUNK]), (CHUNK, self.data[CHUNK:2 * CHUNK]),
                 (2 * CHUNK, self.data[2 * CHUNK:]), (len(self.data) - 1, self.data[-1:])]
        for offset, expected in cases:
            with self.subTest(offset=offset):
                status, body, response = self.bob.call("GET", f"/v1/files/{self.fid}/chunks/{offset}")
                self.assertEqual((status, body), (200, expected))
                self.assertEqual(response.getheader("content-length"), str(len(expected)))
        status, _, response = self.bob.call("GET", f"/v1/files/{self.fid}/chunks/{len(self.data)}")
        self.assertEqual((status, response.getheader("content-range")), (416, f"bytes */{len(self.data)}"))
        outsider = self.account("eve")
        self.assertEqual(outsider.call("GET", f"/v1/files/{self.fid}/chunks/0")[0], 404)
        seq = self.sync(self.alice)["messages"][-1]["seq"]
        self.alice.ok("DELETE", f"/v1/conversations/{self.conversation}/messages/{seq}")
        self.assertEqual(self.bob.call("GET", f"/v1/files/{self.fid}/chunks/0")[0], 404)

    def test_bytes_that_miss_the_digest_are_thrown_away(self):
        self.start(dict(self.attachment, sha256="0" * 64))
        for offset in range(0, len(self.data), CHUNK):
            self.put(offset, self.data[offset:offset + CHUNK])
        self.assertEqual(self.alice.call("POST", f"/v1/files/{self.fid}/complete")[0], 400)
        self.assertEqual(self.start(dict(self.attachment, sha256="0" * 64))[1],
                         {"received": 0, "complete": False})
        self.assertEqual(self.sync(self.bob)["messages"], [])

    def test_upload_refusals_and_deletion(self):
        refusals = [
            (dict(self.attachment, size=(256 << 20) + 1), 413),
            (dict(self.attachment, sha256="A" * 64), 400),
            (dict(self.attachment, name="CON.txt"), 400),
            (dict(self.attachment, name="a/b"), 400),
            (dict(self.attachment, name="trailing."), 400),
            (dict(self.attachment, kind="zip"), 400),
        ]
        for attachment, status in refusals:
            with self.subTest(attachment=attachment):
                self.assertEqual(self.start(attachment)[0], status)
        self.start()
        self.assertEqual(self.start(dict(self.attachment, size=5))[0], 409)
        self.assertEqual(self.bob.call("DELETE", f"/v1/files/{self.fid}")[0], 403)
        self.assertEqual(self.alice.call("DELETE", f"/v1/files/{self.fid}")[0], 204)
        self.assertEqual(self.alice.call("DELETE", f"/v1/files/{self.fid}")[0], 404)
        self.upload_all()
        self.assertEqual(self.alice.call("DELETE", f"/v1/files/{self.fid}")[0], 409)

    def test_names_are_refused_exactly_where_the_client_refuses_them(self):
        # The client keeps a message whose attachment name it refuses but cannot save it, so
        # the service never lets such a name be shared in the first place.
        names = [
            ("CONIN$", 400), ("conout$.log", 400), ("COM\u00b9", 400), ("lpt\u00b3.txt", 400),
            ("a\u0085b.txt", 400), ("a\u009fb", 400), ("CON\u3000.txt", 400),
            ("\U0001F600" * 128, 400),  # 256 UTF-16 code units
            ("\U0001F600" * 127 + "a", 201), ("COM0", 201), ("LPT10", 201), ("COM", 201),
            (" CON", 201), (".gitignore", 201), ("a\u00a0b.txt", 201),
        ]
        for name, status in names:
            with self.subTest(name=name):
                self.assertEqual(self.start(dict(self.attachment, id=str(uuid.uuid4()), name=name))[0], status)

    def test_an_empty_file_needs_only_the_completion(self):
        empty = {"id": str(uuid.uuid4()), "name": "empty.txt", "kind": "file", "size": 0,
                 "sha256": digest(b"")}
        self.assertEqual(self.start(empty)[1], {"received": 0, "complete": False})
        self.alice.ok("POST", f"/v1/files/{empty['id']}/complete")
        self.assertEqual(self.bob.call("GET", f"/v1/files/{empty['id']}/chunks/0")[:2], (200, b""))
