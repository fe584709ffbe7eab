"""Private rooms through pelnix-headless when a link or a device misbehaves, on devices in network
namespaces of the test's own: a host that vanishes, a guest or the host stopped past the idle
time-out and resumed, texts written to a stopped host, a guest that writes faster than another
guest's slow link carries, and devices whose clocks are two hours behind the chat service's.
Alice (device 0) hosts the demo conversations' rooms, bob (device 1) and carol (device 2) are the
guests."""

import json
import os
import signal
import sys
import time
import unittest
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_headless_private import CLOCK_WRONG, PrivateLan  # noqa: E402
from test_headless_transfers import wait_for  # noqa: E402

# The transport's idle time-out: a connection whose peer has been silent this long is gone.
IDLE = 12.0
# The room's failures that a guest's text may meet on a connection found dead.
ROOM_FAILURES = ("The connection closed.", "Join the private session first.", "The private session has ended.")


def wait_until(what, condition, limit):
    """Polls `condition` until it holds; the seconds it took."""
    started = time.monotonic()
    while not condition():
        if time.monotonic() - started > limit:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.05)
    return time.monotonic() - started


def joined_room(case, a, b, bob):
    """A room of the direct conversation that host `a` started and guest `b` (of `bob`) joined."""
    chat = next(c["id"] for c in a.ok("directory")["conversations"] if len(c["members"]) == 2)
    room = a.ok("private_start", conversation=chat, invited=[bob["id"]], open=False)
    wait_for("the invitation on B", lambda: b.phase(room) == "invited")
    case.assertIsNone(b.ok("private_respond", id=room, accept=True))
    wait_for("both connected", lambda: a.phase(room) == "connected" and b.phase(room) == "connected")
    return room


class PrivateLinks(PrivateLan):
    DEVICES = 2

    def joined_room(self):
        a, _ = self.device(0, "alice")
        b, bob = self.device(1, "bob")
        return a, b, joined_room(self, a, b, bob)

    def test_a_vanished_host_is_noticed_within_the_idle_time_out(self):
        a, b, room = self.joined_room()
        # A silent room: only keep-alives cross the link, as when nobody writes.
        time.sleep(4)
        a.proc.send_signal(signal.SIGKILL)
        a.proc.wait()
        took = wait_until("the guest to notice", lambda: b.phase(room) == "failed", 3 * IDLE)
        print(f"vanished host noticed after {took:.1f} s", file=sys.stderr)
        # The last packet from the host came at most a keep-alive period (3 s) before it vanished.
        self.assertLess(took, IDLE + 0.8)

    def test_a_guest_resumed_after_the_idle_time_out_finds_its_connection_dead(self):
        a, b, room = self.joined_room()
        old = b.ok("private_view", id=room, after=0)["connection"]
        b.proc.send_signal(signal.SIGSTOP)
        try:
            wait_until("the host to drop the stopped guest", lambda: a.phase(room) != "connected", 3 * IDLE)
            # Long enough for the host's last keep-alives to wait in the guest's socket.
            time.sleep(2)
        finally:
            b.proc.send_signal(signal.SIGCONT)
        resumed = time.monotonic()
        answer = b.call("private_send", id=room, text="Sent on waking")
        # The host dials the guest again at once, so the loss may show only as a new connection.
        wait_until("the guest to leave its dead connection",
                   lambda: b.phase(room) == "failed" or b.ok("private_view", id=room, after=0)["connection"] != old,
                   3 * IDLE)
        took = time.monotonic() - resumed
        print(f"resumed guest left its dead connection after {took:.1f} s; send answer {answer}", file=sys.stderr)
        self.assertLess(took, 3.0)
        at_host = lambda: "Sent on waking" in [m["text"] for m in a.ok("private_view", id=room, after=0)["messages"]]
        if "error" in answer:
            # Refused where it was written, with the room's failure; so not in the room either.
            self.assertIn(answer["error"]["message"], ROOM_FAILURES)
            time.sleep(1)
            self.assertFalse(at_host())
        else:
            # Taken: then the host has it.
            wait_until("the text taken to reach the host", at_host, 3 * IDLE)


    def test_a_host_resumed_after_the_idle_time_out_takes_its_guest_back(self):
        a, b, room = self.joined_room()
        old = b.ok("private_view", id=room, after=0)["connection"]
        a.proc.send_signal(signal.SIGSTOP)
        try:
            wait_until("the guest to give the stopped host up", lambda: b.phase(room) == "failed", 3 * IDLE)
            # Long enough for the guest's last keep-alives to wait in the host's socket.
            time.sleep(2)
        finally:
            a.proc.send_signal(signal.SIGCONT)
        resumed = time.monotonic()
        answer = a.call("private_send", id=room, text="Sent on waking")

        def back():
            view = b.ok("private_view", id=room, after=0)
            return view["phase"] == "connected" and view["connection"] != old

        # The host dials its guest every 2 s; while it still counted the dead connection as the
        # guest's, it would refuse the guest as connected already.
        wait_until("the guest back on a new connection", back, 3 * IDLE)
        took = time.monotonic() - resumed
        print(f"resumed host took its guest back after {took:.1f} s; send answer {answer}", file=sys.stderr)
        self.assertLess(took, 6.0)
        if "error" in answer:
            self.assertEqual(answer["error"]["message"], "A participant must join first.")
        else:
            # The host's own text is the room's as soon as it is taken.
            self.assertIn("Sent on waking", [m["text"] for m in a.ok("private_view", id=room, after=0)["messages"]])


    def test_texts_to_a_stopped_host_wait_and_then_show_as_not_sent(self):
        a, b, room = self.joined_room()
        a.proc.send_signal(signal.SIGSTOP)
        try:
            # Taken while the guest still counts the host as there, but nobody has them.
            taken = []
            for n in range(3):
                answer = b.call("private_send", id=room, text=f"While you slept {n}")
                if "error" in answer:
                    break
                taken.append(f"While you slept {n}")
            view = b.ok("private_view", id=room, after=0)
            self.assertTrue(taken, view)
            self.assertEqual([(u["text"], u["failed"]) for u in view["unsent"]], [(t, False) for t in taken])
            took = wait_until("the guest to give the stopped host up", lambda: b.phase(room) == "failed", 3 * IDLE)
            view = b.ok("private_view", id=room, after=0)
            print(f"stopped host given up after {took:.1f} s; {len(taken)} texts taken meanwhile", file=sys.stderr)
            self.assertEqual(view["messages"], [])
            self.assertEqual([(u["text"], u["failed"]) for u in view["unsent"]], [(t, True) for t in taken])
        finally:
            a.proc.send_signal(signal.SIGKILL)


# The chat service's clock ahead of this machine's, as when the machine's clock is behind.
SERVICE_AHEAD_MS = 2 * 3600 * 1000


class ServiceClockAhead(PrivateLan):
    """The service issues device credentials on its clock, two hours ahead of the devices'."""
    DEVICES = 2
    SERVICE_ARGS = ("--seed", "demo", "--test-controls")

    def setUp(self):
        super().setUp()
        request = urllib.request.Request(self.service.url.rstrip("/") + "/_test/clock", method="POST",
                                         data=json.dumps({"shift_ms": SERVICE_AHEAD_MS}).encode(),
                                         headers={"content-type": "application/json"})
        with urllib.request.urlopen(request, timeout=30) as answer:
            self.assertEqual(json.load(answer)["shift_ms"], SERVICE_AHEAD_MS)

    def test_private_chat_runs_on_the_services_clock(self):
        # Before its first sync a device knows no better than its own clock, by which its
        # credential is not valid yet: the page is told that the clock is wrong.
        a, _ = self.signed_in(0, "alice")
        wait_for("alice's nearby status to say the clock is wrong",
                 lambda: a.ok("private_nearby")["status"] == "clock_wrong")
        self.assertEqual(a.error("private_start", conversation=None, invited=[], open=True)["message"], CLOCK_WRONG)
        # A sync tells it the service's time, by which the credential is valid.
        started = time.monotonic()
        a.ok("sync")
        wait_for("alice's private chat to start", lambda: a.has_service())
        print(f"alice's private chat started {time.monotonic() - started:.1f} s after her first sync", file=sys.stderr)
        a.ok("sync")
        b, bob = self.device(1, "bob")

        # The handshakes and the approvals judge the certificates by the same estimate.
        room = joined_room(self, a, b, bob)
        self.assertIsNone(b.ok("private_send", id=room, text="Two hours late"))
        wait_for("the text at the host",
                 lambda: "Two hours late" in [m["text"] for m in a.ok("private_view", id=room, after=0)["messages"]])
        wait_for("the guest's text confirmed", lambda: b.ok("private_view", id=room, after=0)["unsent"] == [])


class ChattyGuest(PrivateLan):
    DEVICES = 3

    def test_a_burst_from_one_guest_leaves_a_slow_bystander_in_the_room(self):
        a, alice = self.device(0, "alice")
        b, bob = self.device(1, "bob")
        c, carol = self.device(2, "carol")
        group = next(x["id"] for x in a.ok("directory")["conversations"] if len(x["members"]) == 3)
        room = a.ok("private_start", conversation=group, invited=sorted([bob["id"], carol["id"]]), open=False)
        for guest in (b, c):
            wait_for("the invitation", lambda: guest.phase(room) == "invited")
            self.assertIsNone(guest.ok("private_respond", id=room, accept=True))
        wait_for("everyone connected", lambda: all(d.phase(room) == "connected" for d in (a, b, c)) and
                 len(a.room(room)["participants"]) == 3)
        self.lan.shape(2, "256kbit")
        bystander = c.ok("private_view", id=room, after=0)["connection"]

        # What each device shows, gathered as it comes (a room's log keeps only its newest texts),
        # and when the bystander first lost its connection.
        seen = {a: [], c: []}
        dropped = []

        def gather():
            for d, texts in seen.items():
                view = d.ok("private_view", id=room, after=len(texts) and texts[-1][0])
                texts.extend((m["seq"], m["text"]) for m in view["messages"])
                if d is c and not dropped and (view["connection"] != bystander or view["phase"] != "connected"):
                    dropped.append(time.monotonic() - started)

        sent, refused = 0, set()
        started = time.monotonic()
        for n in range(1000):
            answer = b.call("private_send", id=room, text=f"{n:04} " + "x" * 2043)
            if "error" in answer:
                refused.add(answer["error"]["message"])
            else:
                sent += 1
            if n % 50 == 0:
                gather()
        burst = time.monotonic() - started
        # The guest that outran the slow link is told so.
        self.assertLessEqual(refused, {"Too many texts are still on their way. Try again in a moment."})
        # The burst costs its sender only: the host still writes while it drains.
        self.assertIsNone(a.ok("private_send", id=room, text="Meanwhile, from the host"))

        def settled():
            gather()
            # What the host took goes on at the sender's pace after its first burst.
            return len(seen[a]) >= sent + 1 and len(seen[c]) >= len(seen[a]) and a.ok("private_view", id=room, after=seen[a][-1][0])["messages"] == []
        try:
            wait_until("the bystander to receive what was relayed", settled, 300)
        finally:
            took = time.monotonic() - started
            lost = f"lost its connection after {dropped[0]:.1f} s" if dropped else "kept its connection"
            print(f"burst of 1000 x 2 KB: {sent} accepted in {burst:.1f} s, {1000 - sent} refused; "
                  f"{len(seen[a])} relayed, {len(seen[c])} received by the 256 kbit/s bystander after {took:.1f} s; "
                  f"it {lost}; the host's text reached it as number "
                  f"{[t for _, t in seen[c]].index('Meanwhile, from the host') + 1 if seen[c] and any(t == 'Meanwhile, from the host' for _, t in seen[c]) else None}",
                  file=sys.stderr)
        self.assertEqual(c.phase(room), "connected")
        self.assertEqual(c.ok("private_view", id=room, after=0)["connection"], bystander)
        self.assertEqual([t for _, t in seen[c]], [t for _, t in seen[a]])
        self.assertEqual(len(seen[a]), sent + 1)


if __name__ == "__main__":
    unittest.main()
