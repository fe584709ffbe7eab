from support import ServiceCase


class RegistrationAndSignIn(ServiceCase):
    def test_handle_rule(self):
        cases = [
            ("  Alice_01 ", 201, "alice_01"),
            ("abc", 201, "abc"),
            ("a" * 32, 201, "a" * 32),
            ("ab", 400, None),
            ("a" * 33, 400, None),
            ("1abc", 400, None),
            ("_abc", 400, None),
            ("ab-c", 400, None),
            ("ab c", 400, None),
            ("\u00e9abc", 400, None),
        ]
        anonymous = self.client()
        for handle, status, stored in cases:
            with self.subTest(handle=handle):
                got, body, _ = anonymous.call("POST", "/v1/register",
                                              {"handle": handle, "password": "long enough"})
                self.assertEqual(got, status, body)
                if stored:
                    self.assertEqual(body["user"]["handle"], stored)

    def test_sessions_and_their_errors(self):
        alice = self.account("alice", "secret words")
        self.assertRegex(alice.token, r"^[0-9a-f]{64}$")
        anonymous = self.client()
        cases = [
            ({"handle": "alice", "password": "secret words"}, 200),
            ({"handle": " ALICE", "password": "secret words"}, 200),
            ({"handle": "alice", "password": "wrong words"}, 401),
            ({"handle": "nobody", "password": "secret words"}, 401),
            ({"handle": "alice"}, 400),
        ]
        for body, status in cases:
            with self.subTest(body=body):
                got, answer, _ = anonymous.call("POST", "/v1/login", body)
                self.assertEqual(got, status)
                if status != 200:
                    self.assertIsInstance(answer["error"], str)
        self.assertEqual(anonymous.call("POST", "/v1/register",
                                        {"handle": "Alice", "password": "other words"})[0], 409)

    def test_repeated_failures_are_rate_limited(self):
        self.account("alice", "secret words")
        anonymous = self.client()
        statuses = [anonymous.call("POST", "/v1/login", {"handle": "alice", "password": "nope nope"})[0]
                    for _ in range(6)]
        self.assertEqual(statuses, [401] * 5 + [429])
        self.assertEqual(anonymous.call("POST", "/v1/login",
                                        {"handle": "alice", "password": "secret words"})[0], 429)
        self.svc.shift_ms += 61_000
        self.assertEqual(anonymous.call("POST", "/v1/login",
                                        {"handle": "alice", "password": "secret words"})[0], 200)

    def test_revoked_and_unknown_tokens_are_refused(self):
        alice = self.account("alice")
        second = self.client(self.client().ok("POST", "/v1/login",
                                              {"handle": "alice", "password": "correct horse"})["token"])
        self.assertEqual(alice.call("DELETE", "/v1/session")[0], 204)
        for client in (alice, self.client("0" * 64), self.client("A" * 64), self.client()):
            with self.subTest(token=client.token):
                status, body, response = client.call("GET", "/v1/sync?after=0&recall_after=0")
                self.assertEqual(status, 401)
                self.assertIn("error", body)
        self.assertEqual(alice.call("DELETE", "/v1/session")[0], 401)
        # Other sessions of the account live on.
        self.assertEqual(second.call("GET", "/v1/profiles/me")[0], 200)


class ContactsAndProfiles(ServiceCase):
    def test_contact_request_lifecycle(self):
        alice, bob = self.account("alice"), self.account("bob")
        found = alice.ok("GET", "/v1/users/bob")
        self.assertEqual(found, bob.user)
        self.assertEqual(alice.call("GET", "/v1/users/nobody")[0], 404)
        alice.ok("POST", "/v1/contacts", {"user_id": bob.user["id"], "greeting": "Hello Bob"})
        self.assertEqual(alice.call("POST", "/v1/contacts", {"user_id": bob.user["id"], "greeting": ""})[0], 409)
        self.assertEqual(alice.ok("GET", f"/v1/profiles/{bob.user['id']}")["relation"], "outgoing")
        pending = self.sync(bob)["directory"]["pending_contacts"]
        self.assertEqual(len(pending), 1)
        self.assertEqual(pending[0]["user"], alice.user)
        self.assertTrue(pending[0]["incoming"])
        self.assertEqual(pending[0]["greeting"], "Hello Bob")
        wrong = {"accept": True, "request_id": "00000000-0000-4000-8000-000000000000"}
        self.assertEqual(bob.call("POST", f"/v1/contacts/{alice.user['id']}/decision", wrong)[0], 404)
        bob.ok("POST", f"/v1/contacts/{alice.user['id']}/decision",
               {"accept": True, "request_id": pending[0]["request_id"]})
        self.assertEqual(self.sync(alice)["directory"]["contacts"], [bob.user])
        alice.ok("DELETE", f"/v1/contacts/{bob.user['id']}")
        self.assertEqual(self.sync(bob)["directory"]["contacts"], [])
        self.assertEqual(alice.call("DELETE", f"/v1/contacts/{bob.user['id']}")[0], 404)

    def test_profile_notes_and_images(self):
        alice, bob = self.account("alice"), self.account("bob")
        self.assertEqual(alice.call("PUT", f"/v1/contacts/{bob.user['id']}",
                                    {"remark": "B", "contact_info": ""})[0], 403)
        self.befriend(alice, bob)
        alice.ok("PUT", f"/v1/contacts/{bob.user['id']}", {"remark": "Bobby", "contact_info": "desk 4"})
        bob.ok("PUT", "/v1/profiles/me/bio", {"bio": "Hi there"})
        png = b"\x89PNG\r\n\x1a\n" + b"\0" * 100
        image = bob.ok("PUT", "/v1/profiles/me/images/avatar", raw=png,
                       headers={"content-type": "image/png"})["id"]
        profile = alice.ok("GET", f"/v1/profiles/{bob.user['id']}")
        self.assertEqual(profile, {"user": bob.user, "relation": "contact", "avatar": image,
                                   "cover": None, "bio": "Hi there",
                                   "notes": {"remark": "Bobby", "contact_info": "desk 4"}})
        status, data, response = alice.call("GET", f"/v1/profiles/{bob.user['id']}/images/{image}")
        self.assertEqual((status, data, response.getheader("content-type")), (200, png, "image/png"))
        directory = self.sync(alice)["directory"]
        self.assertEqual(directory["remarks"], {bob.user["id"]: "Bobby"})
        self.assertEqual(directory["avatars"], {bob.user["id"]: image})
        refusals = [
            ("avatar", "image/jpeg", png, 400),
            ("avatar", "image/png", b"GIF89a....", 400),
            ("avatar", "image/png", png + b"\0" * (2 << 20), 413),
            ("banner", "image/png", png, 404),
        ]
        for kind, content_type, data, status in refusals:
            with self.subTest(kind=kind, content_type=content_type, size=len(data)):
                self.assertEqual(bob.call("PUT", f"/v1/profiles/me/images/{kind}", raw=data,
                                          headers={"content-type": content_type})[0], status)
