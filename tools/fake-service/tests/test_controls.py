import base64
import http.client
import socket
import threading
import time

from support import ServiceCase


def raw_exchange(port, request):
    """Everything the service sends back for one raw request, until it closes."""
    with socket.create_connection(("127.0.0.1", port), timeout=5) as sock:
        sock.sendall(request)
        received = b""
        while chunk := sock.recv(65536):
            received += chunk
    head, _, body = received.partition(b"\r\n\r\n")
    return head.decode(), body


class Faults(ServiceCase):
    def setUp(self):
        super().setUp()
        self.alice = self.account("alice")
        self.control = self.client()

    def fault(self, **fields):
        return self.control.ok("POST", "/_test/faults", fields)["id"]

    def profile(self):
        return self.alice.call("GET", "/v1/profiles/me")

    def test_canned_answers(self):
        cases = [
            ({"kind": "status", "status": 503, "error": "down for a bit"},
             503, {"error": "down for a bit"}),
            ({"kind": "status", "status": 429}, 429, b""),
            ({"kind": "status", "status": 400, "json": {"error": 7}}, 400, {"error": 7}),
            ({"kind": "non_json", "status": 500}, 500, None),
        ]
        for fields, status, body in cases:
            with self.subTest(fields=fields):
                self.fault(path="/v1/profiles/me", **fields)
                got_status, got_body, response = self.profile()
                self.assertEqual(got_status, status)
                if body is None:
                    self.assertEqual(response.getheader("content-type"), "text/html")
                else:
                    self.assertEqual(got_body, body)
        self.assertEqual(self.profile()[0], 200)  # each fault was used once

    def test_oversized_body_has_the_asked_size(self):
        self.fault(path="/v1/profiles/me", kind="oversized", status=400, size=8193)
        _, body, response = self.alice.call("GET", "/v1/profiles/me")
        self.assertEqual(response.getheader("content-length"), "8193")
        self.assertEqual(len(body["error"]), 8193 - 12)

    def test_skip_times_method_and_account_narrow_a_fault(self):
        bob = self.account("bob")
        self.fault(path="/v1/profiles/me", method="GET", handle="alice", skip=1, times=2,
                   kind="status", status=500)
        self.assertEqual(bob.call("GET", "/v1/profiles/me")[0], 200)
        self.assertEqual([self.profile()[0] for _ in range(4)], [200, 500, 500, 200])
        self.fault(path_prefix="/v1/", times=-1, kind="status", status=502)
        self.assertEqual([self.profile()[0] for _ in range(3)], [502] * 3)
        self.assertEqual(len(self.control.ok("GET", "/_test/faults")["faults"]), 1)
        self.control.ok("DELETE", "/_test/faults")
        self.assertEqual(self.profile()[0], 200)

    def test_connection_faults(self):
        self.fault(path="/v1/profiles/me", kind="drop")
        with self.assertRaises(http.client.RemoteDisconnected):
            self.profile()

        auth = f"authorization: Bearer {self.alice.token}\r\n".encode()
        request = b"GET /v1/profiles/me HTTP/1.1\r\nhost: x\r\n" + auth + b"\r\n"
        _, whole = raw_exchange(self.port, request.replace(b"\r\n\r\n", b"\r\nconnection: close\r\n\r\n"))
        self.fault(path="/v1/profiles/me", kind="truncate", send_bytes=10)
        head, body = raw_exchange(self.port, request)
        self.assertIn(f"Content-Length: {len(whole)}", head)
        self.assertEqual(body, whole[:10])
        self.fault(path="/v1/profiles/me", kind="too_long", extra_bytes=5)
        head, body = raw_exchange(self.port, request)
        self.assertIn(f"Content-Length: {len(whole)}", head)
        self.assertEqual(body, whole + b"xxxxx")
        # A trickle comes whole in the end, or is cut short once its time is up.
        self.fault(path="/v1/profiles/me", kind="trickle", send_bytes=4, piece_bytes=3, every_ms=5)
        head, body = raw_exchange(self.port, request)
        self.assertIn(f"Content-Length: {len(whole)}", head)
        self.assertEqual(body, whole)
        self.fault(path="/v1/profiles/me", kind="trickle", every_ms=100, for_ms=350)
        head, body = raw_exchange(self.port, request)
        self.assertIn(f"Content-Length: {len(whole)}", head)
        self.assertTrue(0 < len(body) < 10 and whole.startswith(body), body)

    def test_a_delayed_request_is_authorized_when_it_comes_or_after_the_delay(self):
        # The session ends while the request is held: checked after the delay, it is refused;
        # with authorize_first, checked as it came in, the route still acts for its account.
        for authorize_first, status in ((False, 401), (True, 200)):
            with self.subTest(authorize_first=authorize_first):
                alice = self.account(f"alice{int(authorize_first)}")
                self.control.ok("DELETE", "/_test/requests")
                self.fault(path="/v1/profiles/me", kind="pass", delay_ms=60_000,
                           authorize_first=authorize_first)
                answer = {}
                held = threading.Thread(target=lambda: answer.update(
                    status=alice.call("GET", "/v1/profiles/me")[0]))
                held.start()
                while not self.control.ok("GET", "/_test/requests")["requests"]:
                    time.sleep(0.01)
                self.control.ok("POST", "/_test/revoke", {"handle": f"alice{int(authorize_first)}"})
                self.controls.stopping.set()  # ends the wait at once
                held.join()
                self.controls.stopping.clear()
                self.assertEqual(answer["status"], status)


    def test_a_held_request_is_answered_once_released_and_not_before(self):
        ann = self.account("ann")
        self.control.ok("DELETE", "/_test/requests")
        self.fault(path="/v1/profiles/me/bio", method="PUT", kind="pass", hold=True)
        answer = {}
        held = threading.Thread(target=lambda: answer.update(
            status=ann.call("PUT", "/v1/profiles/me/bio", {"bio": "held"})[0]))
        held.start()
        while not self.control.ok("GET", "/_test/requests")["requests"]:
            time.sleep(0.01)
        # Logged and waiting, while other requests are answered.
        self.assertEqual(self.profile()[0], 200)
        self.assertEqual(answer, {})
        self.control.ok("POST", "/_test/release")
        held.join()
        self.assertEqual(answer["status"], 204)
        self.assertEqual(ann.call("GET", "/v1/profiles/me")[1].get("bio"), "held")

class OtherControls(ServiceCase):
    def test_request_log_keeps_exact_bodies_in_order(self):
        alice = self.account("alice")
        control = self.client()
        raw = b'{"bio":  "caf\xc3\xa9"}'
        alice.call("PUT", "/v1/profiles/me/bio", raw=raw, headers={"content-type": "application/json"})
        alice.call("GET", "/v1/sync?after=0&recall_after=0&delivery_acks=true")
        log = control.ok("GET", "/_test/requests")
        self.assertEqual([(e["method"], e["path"], e["status"]) for e in log["requests"]],
                         [("POST", "/v1/register", 201), ("PUT", "/v1/profiles/me/bio", 204),
                          ("GET", "/v1/sync", 200)])
        bio, sync = log["requests"][1:]
        self.assertEqual(base64.b64decode(bio["body_b64"]), raw)
        self.assertIn(["authorization", "Bearer " + alice.token], bio["headers"])
        self.assertEqual(sync["query"], "after=0&recall_after=0&delivery_acks=true")
        later = control.ok("GET", f"/_test/requests?since={log['next']}")
        self.assertEqual(later["requests"], [])

    def test_raw_sync_pages_are_served_once_each(self):
        alice = self.account("alice")
        control = self.client()
        control.ok("POST", "/_test/sync-pages", {"handle": "alice", "pages": [
            {"raw": "{not json"}, {"json": {"directory": None, "messages": []}}]})
        path = "/v1/sync?after=0&recall_after=0"
        first, second, third = (alice.call("GET", path) for _ in range(3))
        self.assertEqual(first[1], b"{not json")
        self.assertEqual(second[1], {"directory": None, "messages": []})
        self.assertEqual(set(third[1]), {"directory", "messages", "recalls", "server_time",
                                         "delivery_batch"})

    def test_clock_shift_moves_service_time(self):
        alice = self.account("alice")
        control = self.client()
        before = self.sync(alice)["server_time"]
        shifted = control.ok("POST", "/_test/clock", {"shift_ms": 3_600_000})
        self.assertEqual(shifted["shift_ms"], 3_600_000)
        self.assertGreaterEqual(self.sync(alice)["server_time"], before + 3_600_000)

    def test_a_member_leaves_a_conversation(self):
        alice, bob = self.account("alice"), self.account("bob")
        chat = self.direct(alice, bob)
        control = self.client()
        control.ok("POST", "/_test/leave", {"handle": "bob", "conversation": chat})
        (entry,) = self.sync(alice)["directory"]["conversations"]
        self.assertEqual([m["handle"] for m in entry["members"]], ["alice"])
        self.assertEqual(self.sync(bob)["directory"]["conversations"], [])
        self.assertEqual(control.call("POST", "/_test/leave", {"handle": "bob", "conversation": chat})[0], 404)

    def test_reset_and_revoke(self):
        alice = self.account("alice")
        control = self.client()
        control.ok("POST", "/_test/revoke", {"handle": "alice"})
        self.assertEqual(alice.call("GET", "/v1/profiles/me")[0], 401)
        control.ok("POST", "/_test/faults", {"path": "/v1/login", "kind": "drop"})
        self.assertEqual(control.ok("POST", "/_test/reset"), {"accounts": []})
        self.assertEqual(control.ok("GET", "/_test/faults"), {"faults": []})
        login = self.client().call("POST", "/v1/login", {"handle": "alice", "password": "correct horse"})
        self.assertEqual(login[0], 401)
        self.assertEqual([e["path"] for e in control.ok("GET", "/_test/requests")["requests"]],
                         ["/v1/login"])
