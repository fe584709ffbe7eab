"""What only a real engine lays out: the message list keeps the newest message in view while the
space around it changes (unless the reader has scrolled up), the settings' placeholders fit their
fields, and the narrowest window shows the own profile without sideways scrolling and the
shared-files filters in one line.

One application signs in as a demo account of the stand-in service; the other account's
messages are written straight to the service.
"""

import json
import os
import shutil
import sys
import unittest
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from stand_in import Service  # noqa: E402
from harness import ShellCase, wait_until
from test_media import Api, png
from webdriver import ELEMENT, ENTER, Browser

PELNIX = os.environ["PELNIX_APP"]
SHOTS = os.path.join(os.environ["PELNIX_SCREENSHOTS"], "layout")
ESCAPE = "\ue00c"

# How far the list is from its end; the reader is "at the newest message" within a pixel.
GAP = "const t = document.querySelector('[data-test=timeline]');" \
      "return t.scrollHeight - t.scrollTop - t.clientHeight;"


def call(url, path, body=None, token=None):
    """POST `body` (GET without one) to the service; the JSON answer."""
    headers = {"Content-Type": "application/json"}
    if token:
        headers["authorization"] = "Bearer " + token
    data = None if body is None else json.dumps(body).encode()
    request = urllib.request.Request(url.rstrip("/") + path, data=data, headers=headers,
                                     method="GET" if body is None else "POST")
    with urllib.request.urlopen(request, timeout=10) as response:
        return json.loads(response.read() or b"null")


class Layout(ShellCase):
    @classmethod
    def setUpClass(cls):
        shutil.rmtree(SHOTS, ignore_errors=True)

    def setUp(self):
        super().setUp()
        self.service = Service("--seed", "demo")
        self.addCleanup(self.service.stop)

    def start(self):
        env = dict(os.environ, PELNIX_DATA_DIR=self.data_dir,
                   XDG_CONFIG_HOME=os.path.join(self.tmp, "config"))
        browser = Browser(PELNIX, env)
        self.addCleanup(browser.close)
        return browser

    def bob_writes(self, count):
        url = self.service.url
        alice = call(url, "/v1/login", {"handle": "alice", "password": "pelnix-alice"})["user"]["id"]
        self.bob = call(url, "/v1/login", {"handle": "bob", "password": "pelnix-bob"})["token"]
        direct = call(url, "/v1/conversations", {"kind": "direct", "contact_id": alice}, self.bob)["id"]
        for i in range(count):
            call(url, "/v1/conversations/%s/messages" % direct,
                 {"nonce": "00000000-0000-4000-8000-%012d" % i, "text": "Line %d of the notes" % i},
                 self.bob)

    def bob_receives(self):
        """Bob's client takes every message and acknowledges it: Alice's become "delivered"."""
        after = 0
        while True:
            page = call(self.service.url, "/v1/sync?after=%d&delivery_acks=true" % after, token=self.bob)
            if not page["messages"]:
                return
            after = page["messages"][-1]["seq"]
            call(self.service.url, "/v1/sync/ack", {"batches": [page["delivery_batch"]]}, self.bob)

    def escape(self, b, dialog):
        """Escape where the focus is closes the top dialog."""
        focused = b.script("return document.activeElement;")
        b.type(element=focused[ELEMENT], value=ESCAPE, clear=False)
        b.gone("[data-test=%s]" % dialog)

    def gap(self, b):
        return b.script(GAP)

    def sign_in(self, b):
        b.find("[data-test=sign-in]")
        b.type("[data-test=sign-in-server]", self.service.url)
        b.type("[data-test=sign-in-handle]", "alice")
        b.type_secret("[data-test=sign-in-password]", "pelnix-alice", enter=True)

    def assert_at_end(self, b, what):
        try:
            wait_until(lambda: self.gap(b) <= 1, "the newest message in view after " + what, limit=3)
        except AssertionError:
            b.screenshot(os.path.join(SHOTS, "failed.png"))
            raise AssertionError("%s left the list %d px above its end" % (what, self.gap(b)))

    def test_the_newest_message_stays_in_view_and_the_narrow_window_fits(self):
        self.bob_writes(40)
        b = self.start()
        self.sign_in(b)
        b.click("[data-test=conversation-row]", text="Bobby")
        b.find("[data-test=message]", text="Line 39 of the notes")
        self.assert_at_end(b, "opening the conversation")

        # The settings at the window's first size: every placeholder fits its field, measured in
        # the field's own font.
        b.click("[data-test=settings]")
        b.find("[data-test=ai-card-open_ai] [data-test=ai-model]")
        cut = b.script("""
            const pen = document.createElement('canvas').getContext('2d');
            const out = [];
            for (const field of document.querySelectorAll('[role=dialog] input[placeholder]')) {
              const s = getComputedStyle(field);
              pen.font = [s.fontStyle, s.fontWeight, s.fontSize, s.fontFamily].join(' ');
              const room = field.clientWidth - parseFloat(s.paddingLeft) - parseFloat(s.paddingRight);
              const needed = pen.measureText(field.placeholder).width;
              if (needed > room) out.push([field.id, field.placeholder, Math.round(needed), Math.round(room)]);
            }
            return out;""")
        b.screenshot(os.path.join(SHOTS, "settings.png"))
        self.assertEqual(cut, [], "placeholders cut off: [field, text, width needed, width there]")
        self.escape(b, "settings-dialog")

        # Writing: the receipt line appears under the new message a moment later.
        b.type("[data-test=composer-input]", "Thanks, all read" + ENTER, clear=False)
        b.find("[data-test=message]", text="Thanks, all read")
        self.bob_receives()
        b.find("[data-test=receipt]", text="Delivered")
        self.assert_at_end(b, "the receipt line")

        # Quoting opens the quote bar above the composer.
        last = b.find("[data-test=message]", text="Line 39 of the notes")
        b.click(element=last)
        b.type(element=last, value=ENTER, clear=False)
        b.click("[data-test=menu-quote]")
        b.find("[data-test=reply-bar]")
        self.assert_at_end(b, "the quote bar")
        focused = b.script("return document.activeElement;")
        b.type(element=focused[ELEMENT], value=ESCAPE, clear=False)
        b.gone("[data-test=reply-bar]")

        # A message over the length limit shows its error under the composer.
        # (Typed at once: key by key this would take a minute.)
        draft = "const t = document.querySelector('[data-test=composer-input]'); t.value = arguments[0];" \
                "t.dispatchEvent(new Event('input', {bubbles: true}));"
        b.script(draft, "x" * 8200)
        b.find(".composer .hint.error")
        self.assert_at_end(b, "the composer's error")
        b.script(draft, "")
        b.gone(".composer .hint.error")

        b.click("[data-test=search-toggle]")
        b.find("[data-test=search-panel]")
        self.assert_at_end(b, "the search panel")
        b.click("[data-test=search-toggle]")
        b.gone("[data-test=search-panel]")

        # The narrowest window: the list follows the new height too.
        open_id = b.script("return document.querySelector('[data-test=conversation-row][aria-current=true]')"
                           "?.dataset.conversation ?? null;")
        self.assertTrue(open_id)
        b.session("POST", "/window/rect", {"width": 480, "height": 550})
        wait_until(lambda: b.script("return window.innerWidth;") == 480, "the window at 480 px")
        self.assert_at_end(b, "the window's resize")

        # A reader who scrolled up stays where they are when the space changes.
        b.script("document.querySelector('[data-test=timeline]').scrollTop = 0;")
        wait_until(lambda: self.gap(b) > 200, "the list scrolled up")
        top = b.script("return document.querySelector('[data-test=timeline]').scrollTop;")
        b.click("[data-test=search-toggle]")
        b.find("[data-test=search-panel]")
        self.assertLess(abs(b.script("return document.querySelector('[data-test=timeline]').scrollTop;") - top), 2)
        b.click("[data-test=search-toggle]")

        # What the reader sends brings the list to it, though they had scrolled up.
        b.type("[data-test=composer-input]", "Sent from further up" + ENTER, clear=False)
        b.find("[data-test=message]", text="Sent from further up")
        self.assert_at_end(b, "sending while scrolled up")
        b.screenshot(os.path.join(SHOTS, "sent-from-further-up-480.png"))
        b.click("[data-test=back]")
        # Back leaves the focus on the row of the conversation it left, not on the page's body.
        wait_until(lambda: b.script("return document.activeElement?.dataset?.conversation ?? null;") == open_id,
                   "the focus on the conversation's row")

        # The own profile at 480 px: nothing wider than the sheet.
        b.click("[data-test=account]")
        b.find("[data-test=profile]")
        b.find("[data-test=bio]")
        overflow = b.script("""
            const out = [];
            for (const e of document.querySelectorAll('[role=dialog], [role=dialog] *')) {
              if (e.scrollWidth > e.clientWidth + 1 && ['auto', 'scroll'].includes(getComputedStyle(e).overflowX))
                out.push(e.className || e.tagName);
            }
            const d = document.scrollingElement;
            if (d.scrollWidth > d.clientWidth + 1) out.push('page');
            return out;""")
        b.screenshot(os.path.join(SHOTS, "profile-480.png"))
        self.assertEqual(overflow, [], "scrolls sideways")
        self.escape(b, "profile-dialog")

        # Shared files: the name field lines up with the selects of its row.
        b.click("[data-test=files]")
        b.find("[data-test=files-dialog]")
        rows = b.script("""
            const f = document.querySelector('.filters');
            const name = f.querySelector('[data-test=files-name]').getBoundingClientRect();
            return [...f.querySelectorAll('select')].map((s) => s.getBoundingClientRect())
              .filter((r) => Math.abs(r.top - name.top) < 20)
              .map((r) => [Math.round(name.top - r.top), Math.round(name.bottom - r.bottom)]);""")
        b.screenshot(os.path.join(SHOTS, "files-480.png"))
        self.assertTrue(rows, "a select beside the name field")
        self.assertEqual(rows, [[0, 0]] * len(rows), "the name field's top and bottom against the selects")


    def test_the_own_handle_and_a_groups_initials_show_whole(self):
        handle = "maximilian_montgomery"
        b = self.start()
        b.find("[data-test=sign-in]")
        b.type("[data-test=sign-in-server]", self.service.url)
        b.type("[data-test=sign-in-handle]", handle)
        b.type_secret("[data-test=sign-in-password]", "a long password")
        b.click("[data-test=sign-in-register]")
        b.click("[data-test=sign-in-submit]")
        b.find("[data-test=main]")
        token = call(self.service.url, "/v1/login", {"handle": handle, "password": "a long password"})["token"]
        call(self.service.url, "/v1/conversations", {"kind": "group", "title": "\U0001f468\u200d\U0001f469\u200d\U0001f467 weekend",
                                                     "contact_ids": []}, token)
        cut = ("const e = document.querySelector('[data-test=account] .account-handle');"
               "return [e.textContent, e.scrollWidth - e.clientWidth];")
        for width in (1400, 800):
            with self.subTest(width=width):
                b.session("POST", "/window/rect", {"width": width, "height": 700})
                wait_until(lambda: b.script("return window.innerWidth;") == width, "the window at %d px" % width)
                self.assertEqual(b.script(cut), [handle, 0], "the handle is shown whole")
        b.screenshot(os.path.join(SHOTS, "own-handle.png"))
        # The group's initials: the whole joined family, and the W.
        initials = wait_until(lambda: b.script(
            "return [...document.querySelectorAll('[data-test=conversation-row] .avatar')]"
            ".map((e) => e.textContent).find((t) => t.endsWith('W'));"), "the group's initials")
        self.assertEqual(initials, "\U0001f468\u200d\U0001f469\u200d\U0001f467W")

    def test_a_conversation_with_pictures_opens_at_its_end_in_the_narrow_window(self):
        bob = Api(self.service.url, "bob", "pelnix-bob")
        alice = Api(self.service.url, "alice", "pelnix-alice").user["id"]
        direct = bob.call("POST", "/v1/conversations", {"kind": "direct", "contact_id": alice})["id"]
        say = lambda n, text: bob.call("POST", "/v1/conversations/%s/messages" % direct, {
            "nonce": "00000000-0000-4000-8000-%012d" % n, "text": text})
        for i in range(12):
            say(i, "Line %d before the pictures" % i)
        # Square pictures: shown taller than the placeholder that holds their place.
        for i, colour in enumerate([(200, 60, 60), (60, 160, 80), (60, 90, 200)]):
            bob.share(direct, "photo-%d.png" % i, png(400, 400, colour))
            say(100 + i, "About photo %d" % i)
        say(200, "The newest line, under the pictures")

        b = self.start()
        b.session("POST", "/window/rect", {"width": 480, "height": 550})
        wait_until(lambda: b.script("return [window.innerWidth, window.innerHeight];") == [480, 550],
                   "the window at 480 by 550")
        self.sign_in(b)
        for round in range(3):
            b.click("[data-test=conversation-row]", text="Bobby")
            b.find("[data-test=message]", text="The newest line, under the pictures")
            # Every picture that is in view or near it has taken its size.
            wait_until(lambda: b.script("""
                const shown = [...document.querySelectorAll('[data-test=attachment-picture]')];
                return shown.length > 0 && shown.filter((p) => p.dataset.state === 'shown').length >= 2;"""),
                "the pictures to decode")
            self.assert_at_end(b, "opening a conversation with pictures (round %d)" % (round + 1))
            if round == 0:
                b.screenshot(os.path.join(SHOTS, "pictures-480.png"))
            b.click("[data-test=back]")
            b.find("[data-test=conversation-row]", text="Bobby")


if __name__ == "__main__":
    unittest.main()
