"""What the desktop shows of Pelnix outside its window, through the real application: links in
messages open in the desktop's browser and never in the page, and a new message while the window
is away shows a notification, counts in the window's title and the tray item, and a click on it
brings the conversation back.

Alice uses the application, driven through WebKitWebDriver and real X clicks; Bob writes through
the stand-in service's routes. The browser is a stub: a desktop entry of the test's own that is
the default for web and mail links (harness.Opener) and writes down what it was handed. The
notification service and the tray's watcher are the test's own on its session bus.
"""

import os
import re
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from stand_in import Service  # noqa: E402
from harness import APP_ID, BusService, Opener, ShellCase, wait_until, window_class, x11
from test_chat import Person, showing_failures
from test_media import Api
from test_tray import ITEM, WATCHER, bus_name_of, gdbus
from webdriver import ELEMENT

CENTRE = ("const r = arguments[0].getBoundingClientRect();"
          "return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];")


class Desktop(ShellCase):
    def setUp(self):
        super().setUp()
        self.service = Service("--seed", "demo")
        self.addCleanup(self.service.stop)
        self.config_home = os.path.join(self.tmp, "config")
        self.opener = Opener(self.tmp, self.config_home)
        self.app_env = self.opener.env
        self.bob = Api(self.service.url, "bob", "pelnix-bob")
        alice_id = Api(self.service.url, "alice", "pelnix-alice").user["id"]
        self.direct = self.bob.call("POST", "/v1/conversations", {"kind": "direct", "contact_id": alice_id})["id"]
        self.said = 0

    def say(self, text):
        """Bob writes in his direct conversation with Alice."""
        self.said += 1
        self.bob.call("POST", "/v1/conversations/%s/messages" % self.direct,
                      {"nonce": "00000000-0000-4000-8000-%012d" % self.said, "text": text})

    def signed_in_alice(self):
        alice = Person(self, "alice").start()
        alice.sign_in(self.service.url, "pelnix-alice")
        return alice

    def open_direct(self, alice):
        alice.browser.click("[data-test=conversation-row][data-conversation='%s']" % self.direct)
        alice.browser.find("[data-test=composer-input]")

    def viewable(self, alice, shown):
        cls = window_class(alice.data_dir)
        state = "viewable" if shown else "unmapped"
        wait_until(lambda: x11("info", cls, check=False).stdout.startswith(state),
                   "the window to be " + ("shown" if shown else "away"))

    def click_at(self, alice, element, button=1):
        """A real click of the X server's pointer at the middle of the page's element."""
        x, y = alice.browser.script(CENTRE, {ELEMENT: element})
        x11("click", window_class(alice.data_dir), str(x), str(y), str(button))

    def test_links_open_in_the_desktop_browser_and_never_in_the_page(self):
        self.say("Tickets: https://example.org/t?id=7 or mailto:box@example.org, not javascript:alert(1)")
        alice = self.signed_in_alice()
        showing_failures((alice,), lambda: self.links(alice))

    def links(self, alice):
        b = alice.browser
        self.open_direct(alice)
        message = alice.message("Tickets:")
        links = b.all("[data-test=message-link]", within=message)
        self.assertEqual([b.text(link) for link in links], ["https://example.org/t?id=7", "mailto:box@example.org"])
        page = b.url()

        # A click opens the web link in the browser; the page stays where it was.
        self.click_at(alice, links[0])
        wait_until(lambda: self.opener.opened() == ["https://example.org/t?id=7"], "the browser to get the link")
        self.assertEqual(b.url(), page)
        b.find("[data-test=main]")

        # The menu of the mail link, opened on it with the right button, opens and copies it.
        self.click_at(alice, links[1], button=3)
        b.click("[data-test=menu-open-link]")
        wait_until(lambda: self.opener.opened()[1:] == ["mailto:box@example.org"], "the mail link to open")
        self.click_at(alice, links[1], button=3)
        b.click("[data-test=menu-copy-link]")
        b.find("[data-test=toast]", text="Link copied")
        composer = b.find("[data-test=composer-input]")
        self.click_at(alice, composer)
        x11("keys", window_class(alice.data_dir), "\\v")
        wait_until(lambda: b.script("return arguments[0].value;", {ELEMENT: composer}) == "mailto:box@example.org",
                   "the copied link to paste")

        # What the page itself tries is refused by the shell: it never navigates, and the back
        # end opens no other scheme.
        b.script("location.href = 'https://example.org/elsewhere';")
        refused = b.script("return window.open('https://example.org/other') === null;")
        self.assertTrue(refused)
        outcome = b.script_async(
            "const done = arguments[arguments.length - 1];"
            "window.pelnix.invoke('open_link', {url: 'file:///etc/passwd'})"
            ".then(() => done('opened'), (e) => done(JSON.stringify(e)));")
        self.assertIn("Only web (http, https) and mail (mailto) links open", outcome)
        b.find("[data-test=main]")
        self.assertEqual(b.url(), page)
        self.assertEqual(self.opener.opened(), ["https://example.org/t?id=7", "mailto:box@example.org"])

    def test_a_new_message_notifies_while_the_window_is_away(self):
        self.own_bus_name(WATCHER)
        notices = BusService("notifications")
        self.addCleanup(notices.stop)
        alice = self.signed_in_alice()
        showing_failures((alice,), lambda: self.notices(alice, notices))

    def tray(self, alice, prop):
        name = wait_until(lambda: bus_name_of(alice.browser.app_pid), "the tray item on the bus")
        return re.search(r"<'([^']*)'>", gdbus("--dest", name, "--object-path", ITEM, "--method",
                                               "org.freedesktop.DBus.Properties.Get",
                                               "org.kde.StatusNotifierItem", prop)).group(1)

    def window_title(self, alice):
        cls = window_class(alice.data_dir)
        for line in x11("stack").stdout.splitlines():
            title, klass, _ = line.rsplit("|", 2)
            if klass == cls:
                return title
        return None

    def shows_unread(self, alice, count):
        """The window's title and the tray item count `count` messages waiting in Bob's
        conversation, beside what waits in the demo's others (their badges in the list)."""
        b = alice.browser
        others = ("return [...document.querySelectorAll('[data-test=conversation-row]')]"
                  ".filter((r) => r.dataset.conversation !== arguments[0])"
                  ".map((r) => r.querySelector('[data-test=unread]')).filter(Boolean)"
                  ".reduce((n, badge) => n + Number(badge.textContent), 0);")
        seen = []

        def shown():
            total = count + b.script(others, self.direct)
            suffix = " (%d unread)" % total if total else ""
            wanted = ("Pelnix" + suffix, "Pelnix: alice" + suffix, "NeedsAttention" if total else "Active")
            seen[:] = [(self.window_title(alice), self.tray(alice, "Title"), self.tray(alice, "Status")), wanted]
            return seen[0] == wanted
        try:
            wait_until(shown, "the window and the tray to count %d unread" % count)
        except AssertionError as error:
            raise AssertionError("%s: %s, not %s" % (error, seen[0], seen[1])) from None

    def notices(self, alice, notices):
        b = alice.browser
        cls = window_class(alice.data_dir)
        self.open_direct(alice)
        # No window manager runs here: a click gives the window the focus, and what waited in
        # the open conversation is read.
        self.click_at(alice, b.find("[data-test=composer-input]"))
        # Alice's remark names Bob.
        bob = b.text(b.find("[data-test=conversation-title]"))
        # Bob's conversation's notifications; the demo's others may show theirs beside them.
        ours = lambda line: "notify" in line and line["notify"]["summary"] == bob
        self.shows_unread(alice, 0)

        # The conversation is open, but the window is away: Bob's message shows a notification
        # naming the conversation and the sender with the start of the text, taken as plain text
        # by a server that reads markup.
        x11("iconify", cls)
        self.viewable(alice, False)
        mark = notices.mark()
        long_text = "Are you coming tonight? <b>Bring</b> the rope & " + "the long story " * 12
        self.say(long_text)
        notice = notices.wait_for(ours, "the notification", start=mark)["notify"]
        self.assertEqual(notice["summary"], bob)
        self.assertTrue(notice["body"].startswith(bob + ": Are you coming tonight? &lt;b&gt;Bring&lt;/b&gt; the rope &amp; the long"),
                        notice["body"])
        self.assertTrue(notice["body"].endswith("\u2026"), notice["body"])
        self.assertLess(len(notice["body"]), len(long_text))
        self.assertIn("default", notice["actions"])
        self.assertEqual(notice["hints"].get("desktop-entry"), APP_ID)
        self.shows_unread(alice, 1)

        # A click on it brings the window back with the conversation, which is then read.
        notices.send("activate %d" % notice["id"])
        self.viewable(alice, True)
        b.find("[data-test=conversation] [data-test=message]", text="Are you coming tonight?")
        self.click_at(alice, b.find("[data-test=composer-input]"))
        self.shows_unread(alice, 0)

        # Without the text, the notification names who wrote; it takes the conversation's last one.
        b.click("[data-test=settings]")
        b.click("[data-test=notice-text]")
        wait_until(lambda: not b.script("return document.querySelector('[data-test=notice-text]').checked;"),
                   "the text to be off")
        alice.escape("settings-dialog")
        x11("iconify", cls)
        self.viewable(alice, False)
        mark = notices.mark()
        self.say("The secret plan")
        notice = notices.wait_for(ours, "the notification without text", start=mark)["notify"]
        self.assertEqual(notice["body"], "New message from " + bob)
        self.assertNotIn("secret", str(notices.since(mark)))

        # While the screen saver says it is active nothing shows, as for an invitation; once it
        # has answered and gone, the next message shows again.
        saver = BusService("screensaver", "true")
        self.addCleanup(saver.stop)
        mark = notices.mark()
        self.say("During the screen saver")
        saver.wait_for(lambda l: l == "asked", "the screen saver to be asked")
        saver.stop()
        self.say("After the screen saver")
        self.shows_unread(alice, 3)
        notice = notices.wait_for(ours, "the notification after the screen saver", start=mark)
        self.assertEqual([line for line in notices.since(mark) if ours(line)], [notice])


if __name__ == "__main__":
    unittest.main()
