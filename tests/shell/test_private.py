"""A private room through the real application on a LAN of the test's own: alice (A), bob (B) and
carol (C) each run the application in a network namespace of their own, under an X server and a
session bus of their own, against the stand-in service. A sees bob's device nearby and starts a
private room with him from their conversation's header; bob's main window is minimized, so the
invitation pops up in its own window, where he accepts it from the keyboard; both write and read.
(Another case: with bob's main window shown, he accepts in the invitation card of that window,
and the room opens there.)
A then starts a room for whoever holds its QR code from the same header, and carol joins it by
pasting a screenshot of the code into her join panel: the picture is on a clipboard another
program owns on her display, and she presses Control+V (XTest); both write and read. A ends both rooms and
the others see theirs ended.

Screenshots of the nearby list, the invitation window, the rooms and the QR code go to
$PELNIX_SCREENSHOTS/private for review.
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest
from urllib.parse import urlparse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "ui", "tools"))
from netns import NamespaceLan  # noqa: E402
from processes import stop_process  # noqa: E402
from stand_in import Service  # noqa: E402
from harness import LIMIT, X11_TOOL, wait_until, window_class
from test_chat import PELNIX, Person, showing_failures
from test_media import Api
from test_window import Clipboard
from webdriver import ENTER, Browser

SHOTS = os.path.join(os.environ["PELNIX_SCREENSHOTS"], "private")
# A room's connection is made over the namespaces' LAN by discovery; on a loaded machine under
# the sanitizers that takes a while, and only a fault makes it take this long.
LAN_LIMIT = 90.0


# The join panel closes once the room opens: what its code's text field showed is kept.
WATCH_JOIN_TEXT = """
const field = document.querySelector("[data-test=join-text]");
window.joinTextSeen = "";
const keep = () => { if (field.value) window.joinTextSeen = field.value; };
const timer = setInterval(() => { keep(); if (!field.isConnected) clearInterval(timer); }, 5);
"""


class Device(Person):
    """The application in device `index`'s namespace. Its X server runs in that namespace too
    (an X server's abstract socket is only reachable from its own network namespace) and its
    session bus listens on a path, so nothing of one device is shared with another."""

    def __init__(self, case, name, index):
        super().__init__(case, name, SHOTS)
        self.index = index
        self.lan = case.lan
        self.run = tempfile.mkdtemp(prefix="pelnix-%s-" % name, dir=case.tmp)

    def _daemon(self, argv, what):
        process = subprocess.Popen(self.lan.command(self.index, argv), stdout=subprocess.PIPE,
                                   stderr=subprocess.DEVNULL, text=True)
        self.case.addCleanup(stop_process, process)
        line = process.stdout.readline().strip()
        if not line:
            raise AssertionError("%s did not start (%s)" % (what, process.wait(LIMIT)))
        return line

    def start(self):
        # Xvfb picks a free display itself and writes its number on the descriptor given.
        display = self._daemon(["Xvfb", "-displayfd", "1", "-screen", "0", "1280x900x24", "-nolisten", "tcp"],
                               "Xvfb")
        bus = self._daemon(["dbus-daemon", "--session", "--nofork", "--print-address",
                            "--address=unix:path=%s" % os.path.join(self.run, "bus")], "dbus-daemon")
        # The LAN here is the namespaces' own, in the addresses the application allows by default.
        env = {k: v for k, v in os.environ.items() if not k.startswith("PELNIX_LAN_") and k != "XAUTHORITY"}
        self.display = ":" + display
        env.update(PELNIX_DATA_DIR=self.data_dir, XDG_CONFIG_HOME=self.case.config_home,
                   DISPLAY=self.display, DBUS_SESSION_BUS_ADDRESS=bus)
        self.browser = Browser(PELNIX, env, launch=lambda argv: self.lan.command(self.index, argv),
                               reach=lambda port: self.lan.reach(self.index, port), x11_tool=self.x11_or_fail)
        self.case.addCleanup(self.stop)
        self.browser.find("[data-test=sign-in], [data-test=main]",
                          what="the page (is ui/dist built? scripts/test builds it)")
        return self

    def x11(self, *args):
        """The X tool on this device's display; its output, or None when it failed."""
        done = subprocess.run(self.lan.command(self.index, [X11_TOOL, *args]), capture_output=True, text=True,
                              timeout=LIMIT, env=dict(os.environ, DISPLAY=self.display))
        return done.stdout if done.returncode == 0 else None

    def x11_or_fail(self, *args):
        out = self.x11(*args)
        if out is None:
            raise AssertionError("x11_tool %s failed on %s" % (args, self.display))
        return out

    def main_shown(self):
        return (self.x11("info", window_class(self.data_dir)) or "").startswith("viewable")

    def popup(self):
        """The id of the shown invitation pop-up: a top-level "Pelnix" window that is not the main one."""
        for line in (self.x11("windows") or "").splitlines():
            wid, title, cls, mapped = line.split("|")
            if title == "Pelnix" and not cls.startswith("Pelnix.Main.") and mapped == "1":
                return wid
        return None

    # --- the private room -------------------------------------------------------------------

    def phase(self, phase, limit=LAN_LIMIT):
        return self.browser.find("[data-test=private-phase][data-phase=%s]" % phase, limit=limit,
                                 what="%s's room to be %s" % (self.name, phase))

    def write(self, text):
        self.browser.type("[data-test=private-input]", text + ENTER, clear=False)
        return self.message(text)

    def message(self, text):
        return self.browser.find("[data-test=private-message]", text=text, limit=LAN_LIMIT,
                                 what="%r in %s's room" % (text, self.name))

    def open_room(self, room=None):
        row = "[data-test=private-room-row]" + ("" if room is None else "[data-room='%s']" % room)
        self.browser.click(row)
        return self.browser.find("[data-test=private-room]" + ("" if room is None else "[data-room='%s']" % room))

    def room_id(self):
        return self.browser.script("return document.querySelector('[data-test=private-room]').dataset.room;")


class PrivateRoomAcrossNamespaces(unittest.TestCase):
    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("network namespaces need root (ip netns add)")
        if shutil.which("Xvfb") is None:
            self.skipTest("Xvfb is not installed")
        try:
            self.lan = NamespaceLan(3)
        except OSError as e:
            self.skipTest("network namespaces cannot be made here: %s" % e)
        self.addCleanup(self.lan.close)
        self.service = Service("--seed", "demo")
        self.addCleanup(self.service.stop)
        self.lan.forward_loopback(urlparse(self.service.url).port)
        self.tmp = tempfile.mkdtemp(prefix="pelnix-private-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.config_home = os.path.join(self.tmp, "config")
        os.makedirs(self.config_home)
        shutil.rmtree(SHOTS, ignore_errors=True)

    def direct_conversation(self):
        """Alice's and bob's direct conversation: the demo accounts already talk, so asking for
        one answers theirs."""
        alice_api = Api(self.service.url, "alice", "pelnix-alice")
        bob_id = Api(self.service.url, "bob", "pelnix-bob").user["id"]
        return alice_api.call("POST", "/v1/conversations", {"kind": "direct", "contact_id": bob_id})["id"]

    def test_room_invited_written_joined_by_qr_and_ended(self):
        self.conversation = self.direct_conversation()
        people = [Device(self, name, i) for i, name in enumerate(("alice", "bob", "carol"))]
        showing_failures(people, lambda: self.room(*people))

    def test_invitation_accepted_in_the_main_window_opens_the_room_there(self):
        self.conversation = self.direct_conversation()
        people = [Device(self, name, i) for i, name in enumerate(("alice", "bob"))]
        showing_failures(people, lambda: self.accepted_in_main_window(*people))

    def accepted_in_main_window(self, alice, bob):
        for person in (alice, bob):
            person.start()
            person.sign_in(self.service.url, "pelnix-" + person.name)
        a, b = alice.browser, bob.browser
        # Bob reads their conversation when the invitation comes.
        b.click("[data-test=conversation-row][data-conversation='%s']" % self.conversation)
        a.click("[data-test=conversation-row][data-conversation='%s']" % self.conversation)
        a.click("[data-test=private-start]")
        a.click("[data-test=private-start-named]")
        a.find("[data-test=private-room]")
        alice.phase("waiting")
        # Bob's main window is shown: the invitation waits in its own card there, with no pop-up.
        card = b.find("[data-test=main] [data-test=invitation]", limit=LAN_LIMIT, what="the invitation in bob's main window")
        self.assertIsNone(bob.popup())
        bob.shot("07-invitation-in-main-window")
        b.click("[data-test=invitation-accept]", within=card)
        b.find("[data-test=private-room]", limit=LAN_LIMIT, what="the room open in bob's main window")
        b.gone("[data-test=invitation]")
        for person in (alice, bob):
            person.phase("connected")
        bob.write("Bob, from the main window")
        alice.message("Bob, from the main window")
        bob.shot("08-room-from-main-window")

    def room(self, alice, bob, carol):
        for person in (alice, bob, carol):
            person.start()
            person.sign_in(self.service.url, "pelnix-" + person.name)
        a, b, c = alice.browser, bob.browser, carol.browser

        # The other devices show up nearby, bob's with his account.
        alice.open_dialog("private-chat", "private-dialog")
        a.find("[data-test=nearby-status][data-status=ready]", limit=LAN_LIMIT)
        a.find("[data-test=nearby-device]", text="(bob)", limit=LAN_LIMIT)
        alice.shot("01-nearby")
        alice.escape("private-dialog")

        # Alice starts the room from the conversation's header; bob's device is asked.
        a.click("[data-test=conversation-row][data-conversation='%s']" % self.conversation)
        a.click("[data-test=private-start]")
        a.click("[data-test=private-start-named]")
        a.find("[data-test=private-room]")
        # Alice's own name for bob.
        self.assertEqual(a.text(a.find("[data-test=private-invited]")), "Bobby")
        alice.phase("waiting")
        # Bob's main window is minimized: the invitation pops up in a window of its own, which he
        # answers from the keyboard (Tab to Accept, Enter). The main window comes back with the
        # room open.
        self.assertIsNotNone(bob.x11("iconify", window_class(bob.data_dir)))
        wait_until(lambda: not bob.main_shown(), "bob's main window to be minimized")
        popup = wait_until(bob.popup, "the invitation pop-up", limit=LAN_LIMIT)
        os.makedirs(SHOTS, exist_ok=True)
        # The window maps before its page has drawn the invitation: pictures are taken until one
        # holds more than a plain background compresses to.
        shot = os.path.join(SHOTS, "02-invitation-window-bob.png")
        wait_until(lambda: bob.x11("capture", popup, shot) is not None and os.path.getsize(shot) > 6000,
                   "a picture of the drawn pop-up")
        self.assertIsNotNone(bob.x11("type", "Pelnix", "\\t\\n"))
        wait_until(lambda: bob.popup() is None, "the pop-up to close once answered")
        wait_until(bob.main_shown, "bob's main window to come back")
        b.find("[data-test=private-room]", limit=LAN_LIMIT)
        for person in (alice, bob):
            person.phase("connected")

        # Both write; each reads the other's text under its sender.
        alice.write("Hello from Alice, privately")
        bob.message("Hello from Alice, privately")
        bob.write("Hi Alice, Bob here")
        alice.message("Hi Alice, Bob here")
        wait_until(lambda: "Bobby" in a.text(a.find("[data-test=private-present]")), "bob among those present")
        alice.shot("03-room")
        bob.shot("03-room")

        named = alice.room_id()

        # A room for whoever holds its code, started from the same header: its QR code shows on
        # alice's screen, and carol pastes a screenshot of it into her join panel from her
        # clipboard (the engine hands the page no picture from there); the page reads the code
        # from the picture, shows its text, and joins.
        a.click("[data-test=conversation-row][data-conversation='%s']" % self.conversation)
        a.click("[data-test=private-start]")
        a.click("[data-test=private-start-qr]")
        a.find("[data-test=qr-image]")
        a.find("[data-test=qr-expiry]")
        picture = os.path.join(SHOTS, "04-qr-code-alice.png")
        alice.shot("04-qr-code")
        alice.escape("private-qr-dialog")
        by_code = alice.room_id()
        self.assertNotEqual(by_code, named)
        carol.open_dialog("private-join", "private-dialog")
        c.find("[data-test=join]")
        wait_until(lambda: c.script("return document.activeElement?.dataset.test;") == "join-text",
                   "the code's text field to have the focus")
        with open(picture, "rb") as f:
            clipboard = Clipboard(self, [("image/png", f.read())],
                                  launch=lambda argv: self.lan.command(carol.index, argv),
                                  env=dict(os.environ, DISPLAY=carol.display))
        c.script(WATCH_JOIN_TEXT)
        self.assertIsNotNone(carol.x11("keys", window_class(carol.data_dir), "\\v"))
        c.find("[data-test=private-room][data-room='%s']" % by_code, limit=LAN_LIMIT)
        self.assertIn('"room":"%s"' % by_code, c.script("return window.joinTextSeen;"))
        self.assertEqual(clipboard.release(), ["image/png"])
        carol.phase("connected")
        carol.write("Carol joined by the code")
        alice.message("Carol joined by the code")
        alice.write("Welcome, Carol")
        carol.message("Welcome, Carol")
        carol.shot("05-joined-by-qr")

        # Alice ends both rooms: the others see theirs ended and can write no more.
        for room, guest in ((by_code, carol), (named, bob)):
            alice.open_room(room)
            a.click("[data-test=private-end]")
            a.click("[data-test=private-end-confirm]")
            guest.phase("ended")
            guest.browser.find("[data-test=private-over]")
            wait_until(lambda: a.first("[data-test=private-room-row][data-room='%s']" % room) is None,
                       "alice's room to go from her list")
        bob.shot("06-ended")


if __name__ == "__main__":
    unittest.main()
