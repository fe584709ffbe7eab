"""Private chat through pelnix-headless on three devices in network namespaces of the test's own:
alice (A) and bob (B) share the demo conversation, C is bob signed in on a second device. The
room's phases on the host; where the invitation shows (main window shown, minimized, hidden)
and the pop-up window opening and closing; accepting, which admits both of bob's devices; texts
on every side; a lost link, with the reconnection of an approved device and the refusal by a
device that closed the room meanwhile; the end of the room; a group room's tall pop-up,
declined; a QR-only room joined from its code past an address that leads nowhere; and the
nearby list with an invitation to one listed device, declined and then accepted."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import uuid
from urllib.parse import urlparse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from netns import NamespaceLan  # noqa: E402
from processes import stop_process  # noqa: E402
from stand_in import Service  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_headless import HEADLESS  # noqa: E402
from test_headless_chat import Client  # noqa: E402
from test_headless_transfers import wait_for  # noqa: E402


# A loaded two-core machine under the sanitizers is slow; every wait is a deadline, never a pause.
DEADLINE = 60.0
UNAVAILABLE = "Private chat is unavailable. Check the local network and sign-in."
CLOCK_WRONG = "Private chat is unavailable: this device's clock is wrong. Set the correct date and time."
CLOSED_TEXT = "This private session was closed on this device."


class Device(Client):
    """One pelnix-headless process inside a namespace. Replies are matched to calls by id; every
    other line (events, window lines) is kept in `lines` for the test to look through."""

    def __init__(self, lan, device, data_dir, home):
        env = {k: v for k, v in os.environ.items() if not k.startswith("PELNIX_LAN_")}
        env.update(PELNIX_DATA_DIR=data_dir, XDG_CONFIG_HOME=home,
                   DBUS_SESSION_BUS_ADDRESS="unix:path=/nonexistent/pelnix-test-bus")
        self.proc = subprocess.Popen(lan.command(device, [HEADLESS]), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     env=env, text=True)
        self.cond = threading.Condition()
        self.replies = {}
        self.lines = []
        self.ended = False
        self.next_id = 0
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for text in self.proc.stdout:
            line = json.loads(text)
            with self.cond:
                if "id" in line:
                    self.replies[line["id"]] = text.rstrip("\n")
                else:
                    self.lines.append(line)
                self.cond.notify_all()
        with self.cond:
            self.ended = True
            self.cond.notify_all()

    def send(self, line, what):
        with self.cond:
            self.next_id += 1
            n = self.next_id
        self.proc.stdin.write(json.dumps(dict(line, id=n)) + "\n")
        self.proc.stdin.flush()
        with self.cond:
            if not self.cond.wait_for(lambda: n in self.replies or self.ended, DEADLINE):
                raise AssertionError(f"no answer to {what}")
            if n not in self.replies:
                raise AssertionError(f"pelnix-headless ended during {what}")
            return self.replies.pop(n)

    def main_window(self, **state):
        self.send({"script": "window_state", **state}, "window_state")

    def mark(self):
        """Where the kept lines end now, for wait_line to look only at what comes after."""
        with self.cond:
            return len(self.lines)

    def wait_line(self, match, what, since=0):
        """The first kept line from `since` on for which match(line) holds."""
        with self.cond:
            found = self.cond.wait_for(lambda: next((l for l in self.lines[since:] if match(l)), None), DEADLINE)
        if not found:
            raise AssertionError(f"timed out waiting for {what}; lines: {self.lines}")
        return found

    def lines_since(self, since):
        with self.cond:
            return self.lines[since:]

    def window_lines(self, label, since=0):
        return [l["window"] for l in self.lines_since(since) if "window" in l and l["window"]["label"] == label]

    def wait_window(self, action, since):
        """The invitation window's next `action` line from `since` on."""
        return self.wait_line(lambda l: l.get("window", {}).get("label") == "private-invitation" and
                              l["window"]["action"] == action, f"the invitation window to {action}", since)["window"]

    def room(self, room_id):
        rooms = self.ok("private_list")["rooms"]
        return next((r for r in rooms if r["id"] == room_id), None)

    def phase(self, room_id):
        room = self.room(room_id)
        return room and room["phase"]

    def has_service(self):
        """Whether the private-chat service runs: a room of no one's is then ended, not unavailable."""
        message = self.error("private_view", id=str(uuid.uuid4()), after=0)["message"]
        if message not in ("The private session has ended.", UNAVAILABLE, CLOCK_WRONG):
            raise AssertionError(message)
        return message == "The private session has ended."

    def prompt(self, window):
        return self.ok("private_list", window=window)["prompt"]

    def close(self):
        # The driver ends at the end of its input; the reader sees its output to the end.
        stop_process(self.proc, grace=60, ask=self.proc.stdin.close, close_pipes=False)
        self.proc.stdin.close()
        self.reader.join(10)
        self.proc.stdout.close()


class PrivateLan(unittest.TestCase):
    """Devices in namespaces of the test's own, signed in to one stand-in service."""
    DEVICES = 3
    SERVICE_ARGS = ("--seed", "demo")

    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("network namespaces need root (ip netns add)")
        try:
            self.lan = NamespaceLan(self.DEVICES)
        except OSError as e:
            self.skipTest(f"network namespaces cannot be made here: {e}")
        self.addCleanup(self.lan.close)
        self.service = Service(*self.SERVICE_ARGS)
        self.addCleanup(self.service.stop)
        self.lan.forward_loopback(urlparse(self.service.url).port)
        self.home = tempfile.mkdtemp(prefix="pelnix-private-home-")
        self.addCleanup(shutil.rmtree, self.home, True)
        self.devices = []

    def signed_in(self, index, handle):
        """A device signed in as `handle` that has not synced yet."""
        data = tempfile.mkdtemp(prefix=f"pelnix-private-{handle}-")
        self.addCleanup(shutil.rmtree, data, True)
        d = Device(self.lan, index, data, self.home)
        self.addCleanup(d.close)
        user = d.ok("login", server=self.service.url, handle=handle, password=f"pelnix-{handle}",
                    register=False)["user"]
        return d, user

    def device(self, index, handle):
        d, user = self.signed_in(index, handle)
        d.ok("sync")
        wait_for(f"{handle}'s private chat to start", lambda: d.has_service())
        # The service may have started from the history before the first sync had written the
        # directory; the page's next sync hands it the conversations.
        d.ok("sync")
        return d, user


class HeadlessPrivateChat(PrivateLan):
    def test_private_room_across_devices(self):
        a, alice = self.device(0, "alice")
        chat = next(c["id"] for c in a.ok("directory")["conversations"] if len(c["members"]) == 2)

        # No device of bob's is on the LAN yet: the room stays discovering.
        bob = a.ok("find_user", handle="bob")
        room = a.ok("private_start", conversation=chat, invited=[bob["id"]], open=False)
        self.assertEqual(a.room(room), {
            "id": room, "conversation": chat, "host": alice, "invited": [bob],
            "participants": [alice], "phase": "discovering", "open": False, "hosted": True})

        b, signed_in = self.device(1, "bob")
        c, signed_in_again = self.device(2, "bob")
        self.assertEqual((signed_in, signed_in_again), (bob, bob))

        # The host dials both of bob's devices; each is asked, the host waits.
        wait_for("the invitation on B and C", lambda: b.phase(room) == "invited" and c.phase(room) == "invited")
        self.assertEqual(a.phase(room), "waiting")
        offered = b.room(room)
        self.assertEqual((offered["host"], offered["invited"], offered["hosted"]), (alice, [bob], False))

        # Main window shown: the main page shows the prompt; no other window gets it.
        self.assertEqual((b.prompt("main"), b.prompt("private-invitation")), (room, None))
        self.assertEqual((c.prompt("main"), c.prompt("private-invitation")), (room, None))
        # Hidden to the tray by the close button, or a window state that cannot be read: no
        # window gets it.
        self.assertIsNone(b.ok("set_close_action", action="tray"))
        b.send({"script": "close"}, "close")
        self.assertEqual((b.prompt("main"), b.prompt("private-invitation")), (None, None))
        for state in ({"visible": True}, {"exists": False}):
            b.main_window(**state)
            self.assertEqual((b.prompt("main"), b.prompt("private-invitation")), (None, None), state)
        self.assertEqual(b.window_lines("private-invitation"), [])

        # Minimized: the pop-up opens and only it gets the prompt.
        b.main_window(visible=True, minimized=True)
        self.assertEqual(b.wait_window("open", 0), {"label": "private-invitation", "action": "open",
                                                    "title": "Pelnix", "width": 336, "height": 208})
        self.assertEqual((b.prompt("main"), b.prompt("private-invitation")), (None, room))

        # Accepted in the pop-up: the main page is told, the main window comes forward and the
        # pop-up closes.
        self.assertIsNone(b.ok("private_respond", window="private-invitation", id=room, accept=True))
        accepted = b.wait_line(lambda l: l.get("event") == "private-invitation-accepted", "the accepted event")
        self.assertEqual(accepted["payload"], {"id": room, "conversation": chat})
        b.wait_line(lambda l: l.get("window") == {"label": "main", "action": "forward"}, "the main window forward")
        b.wait_window("close", 0)
        self.assertEqual(b.error("private_respond", id=room, accept=True),
                         {"expired": False, "message": "This invitation already has a response."})

        # Bob's acceptance admits his account: both of his devices join.
        for d in (a, b, c):
            wait_for("every device connected", lambda: d.phase(room) == "connected")
        for d in (a, b, c):
            self.assertEqual(sorted(d.room(room)["participants"], key=lambda u: u["handle"]), [alice, bob])
        self.assertIsNone(c.prompt("main"))

        # Texts from every device arrive everywhere in one order.
        sent = [(a, "Hello from Alice"), (b, "Hi from Bob"), (c, "Bob again, other laptop")]
        for n, (d, text) in enumerate(sent, 1):
            self.assertIsNone(d.ok("private_send", id=room, text=text))
            for viewer in (a, b, c):
                wait_for(f"text {n} everywhere",
                         lambda: len(viewer.ok("private_view", id=room, after=0)["messages"]) == n)
        expected = [(1, "alice", "Hello from Alice"), (2, "bob", "Hi from Bob"), (3, "bob", "Bob again, other laptop")]
        for viewer in (a, b, c):
            view = viewer.ok("private_view", id=room, after=0)
            self.assertEqual([(m["seq"], m["sender"]["handle"], m["text"]) for m in view["messages"]], expected)
            self.assertEqual({m["sender"]["id"] for m in view["messages"]}, {alice["id"], bob["id"]})
        self.assertEqual([m["seq"] for m in b.ok("private_view", id=room, after=2)["messages"]], [3])
        self.assertEqual(a.ok("private_view", id=room, after=0)["connection"], room)
        b_connection = b.ok("private_view", id=room, after=0)["connection"]
        self.assertNotEqual(b_connection, room)
        self.assertEqual(b.error("private_send", id=room, text="   "),
                         {"expired": False, "message": "Enter private text up to 2 KiB."})

        # Both of bob's devices lose the LAN; their private chat stops. C closes the room while
        # it has no service.
        for index in (1, 2):
            self.lan.link(index, False)
        for d in (b, c):
            # The runtime closes the service first and records the LAN's status right after.
            wait_for("the LAN gone", lambda: not d.has_service() and
                     d.ok("private_nearby") == {"status": "network_unavailable", "devices": []})
            self.assertEqual(d.ok("private_list"), {"rooms": [], "prompt": None})
        self.assertIsNone(c.ok("private_end", id=room))
        for index in (1, 2):
            self.lan.link(index, True)

        # Back on the LAN, the host offers the room again to bob's approved devices: B is admitted
        # without a new answer, C refuses it.
        wait_for("B admitted again", lambda: b.phase(room) == "connected")
        view = b.ok("private_view", id=room, after=0)
        self.assertNotEqual(view["connection"], b_connection)
        self.assertEqual(view["messages"], [])
        self.assertIsNone(a.ok("private_send", id=room, text="Welcome back"))
        wait_for("the text after the reconnection", lambda: b.ok("private_view", id=room, after=0)["messages"])
        # The host numbers on; a new connection starts the guest's own numbering afresh. The host
        # records its text once the guest's side has acknowledged it.
        wait_for("the host's text confirmed",
                 lambda: [m["text"] for m in a.ok("private_view", id=room, after=0)["messages"]][-1:] == ["Welcome back"])
        self.assertEqual([(m["seq"], m["text"]) for m in a.ok("private_view", id=room, after=0)["messages"]][-1],
                         (4, "Welcome back"))
        self.assertEqual([(m["seq"], m["text"]) for m in b.ok("private_view", id=room, after=0)["messages"]],
                         [(1, "Welcome back")])
        # Once the host finds C again, its refreshes dial C as well; C never takes the room.
        wait_for("C found again", lambda: len(a.ok("private_nearby")["devices"]) == 2)
        end = time.monotonic() + 3 * 2.0
        while time.monotonic() < end:
            self.assertIsNone(c.room(room), CLOSED_TEXT)
            time.sleep(0.2)

        # The host ends the room: B sees it ended, the host has it no more.
        self.assertIsNone(a.ok("private_end", id=room))
        wait_for("B to see the room ended", lambda: b.phase(room) == "ended")
        self.assertEqual(b.room(room)["participants"], [])
        self.assertIsNone(a.room(room))
        self.assertEqual(a.error("private_view", id=room, after=0),
                         {"expired": False, "message": "The private session has ended."})


        # A group room asks two accounts: the tall pop-up. Restoring the main window closes it;
        # minimized again, the same invitation pops up again.
        group = next(c["id"] for c in a.ok("directory")["conversations"] if len(c["members"]) == 3)
        carol = a.ok("find_user", handle="carol")
        mark = b.mark()
        b.main_window(visible=True, minimized=True)
        second = a.ok("private_start", conversation=group, invited=[bob["id"], carol["id"]], open=False)
        self.assertEqual(b.wait_window("open", mark)["height"], 276)
        self.assertEqual(b.prompt("private-invitation"), second)
        mark = b.mark()
        b.main_window(visible=True, minimized=False)
        b.wait_window("close", mark)
        self.assertEqual((b.prompt("main"), b.prompt("private-invitation")), (second, None))
        b.main_window(visible=True, minimized=True)
        b.wait_window("open", mark)

        # Declined in the pop-up: no event, the window closes, and bob's account leaves the room
        # on both of his devices; the host goes on asking carol.
        mark = b.mark()
        self.assertIsNone(b.ok("private_respond", window="private-invitation", id=second, accept=False))
        b.wait_window("close", mark)
        for d in (b, c):
            wait_for("bob's devices to see the declined room end", lambda: d.phase(second) == "ended")
        self.assertEqual([l for l in b.lines_since(mark) if "event" in l or l.get("window", {}).get("label") == "main"],
                         [])
        wait_for("the host's room without a connection", lambda: a.phase(second) == "discovering")
        self.assertEqual(a.room(second)["invited"], sorted([bob, carol], key=lambda u: u["id"]))

        self.assertIsNone(a.ok("private_end", id=second))

        self.qr_join(a, c, alice, bob)
        self.nearby_invitation(a, b, c, alice, bob)

    def qr_join(self, a, c, alice, bob):
        """A QR-only room, joined by bob's second device from its code."""
        room = a.ok("private_start", invited=[], open=True)
        self.assertEqual(a.phase(room), "waiting")
        code = a.ok("private_qr", id=room)
        self.assertEqual(list(code), ["room", "host", "addresses", "secret", "expires_at"])
        self.assertEqual((code["room"], code["host"]), (room, alice["id"]))
        self.assertTrue(code["addresses"])
        self.assertTrue(all(x.startswith(self.lan.address(0) + ":") for x in code["addresses"]), code)
        self.assertEqual(a.ok("private_qr", id=room), code)

        failures = [
            (dict(code, expires_at=1), "This private QR code has expired."),
            (dict(code, secret=str(uuid.uuid4())), "The private QR session is unavailable on this LAN."),
        ]
        for bad, message in failures:
            self.assertEqual(c.error("private_scan", code=bad), {"expired": False, "message": message})
        self.assertIsNone(c.room(room))

        # The first address is a device of the LAN without that endpoint: the join goes on to the
        # next one.
        port = code["addresses"][0].rsplit(":", 1)[1]
        self.assertEqual(c.ok("private_scan", code=dict(code, addresses=[f"{self.lan.address(1)}:{port}"] +
                                                         code["addresses"])), room)
        wait_for("the QR guest admitted", lambda: c.phase(room) == "connected" and a.phase(room) == "connected")
        self.assertEqual(sorted(c.room(room)["participants"], key=lambda u: u["handle"]), [alice, bob])
        self.assertIsNone(c.room(room)["conversation"])
        self.assertIsNone(c.ok("private_send", id=room, text="Scanned in"))
        wait_for("the QR guest's text at the host", lambda: a.ok("private_view", id=room, after=0)["messages"])
        self.assertEqual([(m["seq"], m["sender"], m["text"]) for m in a.ok("private_view", id=room, after=0)["messages"]],
                         [(1, bob, "Scanned in")])
        self.assertIsNone(a.ok("private_end", id=room))
        wait_for("the QR guest to see the end", lambda: c.phase(room) == "ended")

    def nearby_invitation(self, a, b, c, alice, bob):
        """The nearby list with its matched accounts; an invitation to one listed device, declined,
        then accepted."""
        def devices(d, count):
            listed = wait_for(f"{count} nearby devices", lambda: (lambda n: n["status"] == "ready" and
                                                                    len(n["devices"]) == count and n)(
                d.ok("private_nearby")))["devices"]
            self.assertEqual(listed, sorted(listed, key=lambda x: x["id"]))
            return {x["id"]: x["matched_account"] for x in listed}

        seen_by_a, seen_by_b = devices(a, 2), devices(b, 2)
        self.assertEqual(list(seen_by_a.values()), [bob, bob])
        # B lists alice's device and its own account's other device.
        self.assertEqual(sorted(seen_by_b.values(), key=lambda u: u["handle"]), [alice, bob])
        (c_id,) = [i for i in seen_by_b if seen_by_b[i] == bob]
        (b_id,) = [i for i in seen_by_a if i != c_id]

        b.main_window(visible=True, minimized=False)
        for answer in (False, True):
            room = a.ok("private_invite_nearby", device=b_id, account=bob["id"])
            self.assertEqual(a.phase(room), "waiting")
            wait_for("the nearby invitation on B", lambda: b.phase(room) == "invited")
            self.assertEqual(b.prompt("main"), room)
            self.assertIsNone(c.room(room))
            self.assertIsNone(b.ok("private_respond", id=room, accept=answer))
            if not answer:
                # Declined: the guest waits, then the host's room is gone and with it the guest's.
                self.assertIn(b.phase(room), ("waiting", "ended"))
                wait_for("the host's nearby room to go", lambda: a.room(room) is None)
                wait_for("the declined nearby room to end", lambda: b.phase(room) == "ended")
        wait_for("the nearby guest admitted", lambda: b.phase(room) == "connected" and a.phase(room) == "connected")
        self.assertIsNone(a.ok("private_send", id=room, text="Nearby hello"))
        wait_for("the nearby text", lambda: b.ok("private_view", id=room, after=0)["messages"])
        self.assertEqual([(m["seq"], m["sender"], m["text"]) for m in b.ok("private_view", id=room, after=0)["messages"]],
                         [(1, alice, "Nearby hello")])
        # The room is for that one device: bob's other device is never asked.
        self.assertIsNone(c.room(room))
        self.assertIsNone(a.ok("private_end", id=room))
        wait_for("the nearby guest to see the end", lambda: b.phase(room) == "ended")


if __name__ == "__main__":
    unittest.main()
