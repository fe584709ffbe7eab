"""Two people chat through the real application, each in a window of their own, against the
stand-in service: both register, one finds the other and asks to be a contact, they write and
quote, one recalls a message; then the first closes the application, finds the session restored
when it starts again, signs out, and after another start signs in with the password.

The application is driven through WebKitWebDriver as a person would use it (clicks, typing, Enter
and Escape). Screenshots of the main screens go to $PELNIX_SCREENSHOTS for review.
"""

import os
import re
import shutil
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from harness import ShellCase, wait_until, window_class, x11
from webdriver import ELEMENT, ENTER, Browser, WebDriverError

PELNIX = os.environ["PELNIX_APP"]
SHOTS = os.path.join(os.environ["PELNIX_SCREENSHOTS"], "chat")
ESCAPE = "\ue00c"


class Person:
    """One application instance on a data directory of its own, and what its user does."""

    def __init__(self, case, name, shots=SHOTS):
        self.case = case
        self.name = name
        self.shots = shots
        self.data_dir = os.path.join(case.tmp, name)
        self.browser = None

    def start(self):
        env = dict(os.environ, PELNIX_DATA_DIR=self.data_dir, XDG_CONFIG_HOME=self.case.config_home)
        # What a case sets up around the application (a stub browser's desktop entry).
        env.update(getattr(self.case, "app_env", {}))
        self.browser = Browser(PELNIX, env)
        self.case.addCleanup(self.stop)
        # The real page, not the stand-in that says the interface was not built.
        self.browser.find("[data-test=sign-in], [data-test=main]",
                          what="the page (is ui/dist built? scripts/test builds it)")
        return self

    def stop(self):
        if self.browser is not None:
            self.browser.close()
            self.browser = None

    def quit(self, asked=False):
        """Closes the main window; the first time the page asks what closing should do, and
        "Quit Pelnix" quits at once (the next start remembers it: one close then quits)."""
        x11("close", window_class(self.data_dir))
        if asked:
            self.browser.find("[data-test=close-question]")
            self.shot("08-close-question")
            try:
                self.browser.click("[data-test=close-choose-exit]")
            except WebDriverError:
                # The click quits: the driver's answer to it may be lost with the page. Whether it
                # took is what the wait below tells.
                pass
        self.browser.wait_app_exit()
        self.stop()

    def restart(self, asked=False):
        self.quit(asked)
        return self.start()

    def shot(self, name):
        self.browser.screenshot(os.path.join(self.shots, "%s-%s.png" % (name, self.name)))

    # --- what the person does ---------------------------------------------------------------

    def submit_sign_in(self, server, password, register=False):
        b = self.browser
        b.find("[data-test=sign-in]")
        b.type("[data-test=sign-in-server]", server)
        b.type("[data-test=sign-in-handle]", self.name)
        b.type_secret("[data-test=sign-in-password]", password)
        if register:
            b.click("[data-test=sign-in-register]")
        b.click("[data-test=sign-in-submit]")

    def sign_in(self, server, password, register=False):
        self.submit_sign_in(server, password, register)
        b = self.browser
        b.find("[data-test=main]")
        self.case.assertEqual(b.text(b.find("[data-test=account] .account-handle")), self.name)

    def open_dialog(self, button, dialog):
        self.browser.click("[data-test=%s]" % button)
        return self.browser.find("[data-test=%s]" % dialog)

    def escape(self, dialog):
        """Escape closes the top dialog, wherever the focus is inside it."""
        focused = self.browser.script("return document.activeElement;")
        self.browser.type(element=focused[ELEMENT], value=ESCAPE, clear=False)
        self.browser.gone("[data-test=%s]" % dialog)

    def write(self, text):
        b = self.browser
        b.type("[data-test=composer-input]", text + ENTER, clear=False)
        return self.message(text)

    def message(self, text):
        return self.browser.find("[data-test=message]", text=text)

    def act_on(self, message, action, confirm=False):
        """Opens a message's actions from the keyboard (focus it, Enter) and picks one."""
        b = self.browser
        b.click(element=message)
        b.type(element=message, value=ENTER, clear=False)
        b.click("[data-test=menu-%s]" % action)
        if confirm:
            b.click("[data-test=menu-confirm]")


def showing_failures(people, work):
    """Runs `work`; when it fails, keeps what each window showed first ("failed-NAME.png")."""
    try:
        work()
    except BaseException:
        for person in people:
            if person.browser is not None:
                try:
                    person.shot("failed")
                except (OSError, AssertionError):
                    pass
        raise


class TwoPeopleChat(ShellCase):
    def setUp(self):
        super().setUp()
        self.serve()
        # Only this run's pictures stay for review.
        shutil.rmtree(SHOTS, ignore_errors=True)

    def test_register_find_write_quote_recall_and_come_back(self):
        ann = Person(self, "ann").start()
        ben = Person(self, "ben").start()
        showing_failures((ann, ben), lambda: self.chat(ann, ben))

    def chat(self, ann, ben):
        url = self.service.url
        ann.shot("01-sign-in")

        ann.sign_in(url, "ann-password-1", register=True)
        ben.sign_in(url, "ben-password-1", register=True)
        ann.shot("02-empty-list")

        # Ann finds Ben by his handle and asks to be his contact.
        a = ann.browser
        ann.open_dialog("people", "people-dialog")
        a.type("[data-test=find-handle]", "ben")
        a.click("[data-test=find-submit]")
        a.find("[data-test=found-user]", text="ben")
        a.click("[data-test=found-profile]")
        a.find("[data-test=profile]", text="Not a contact")
        a.type("[data-test=greeting]", "Hello, it is Ann")
        a.click("[data-test=add-contact]")
        a.find("[data-test=profile]", text="Contact request sent")
        ann.shot("03-request-sent")
        ann.escape("profile-dialog")
        ann.escape("people-dialog")

        # Ben accepts from his list; the request arrives with a poll.
        b = ben.browser
        pending = b.find("[data-test=pending-row]", text="ann")
        self.assertIn("Hello, it is Ann", b.text(pending))
        ben.shot("04-request-arrived")
        b.click("[data-test=accept-contact]", within=pending)
        b.gone("[data-test=pending-row]")

        # Ann starts the direct conversation and writes.
        ann.open_dialog("new-conversation", "new-conversation-dialog")
        a.click("[data-test=direct-pick]", text="ben")
        a.find("[data-test=conversation-title]", text="ben")
        sent_at = time.monotonic()
        ann.write("Hi Ben, lunch at noon?")

        # Ben sees it within a few polls, as unread in his list, and opens it.
        row = b.find("[data-test=conversation-row]", text="Hi Ben, lunch at noon?")
        seen_after = time.monotonic() - sent_at
        self.assertEqual(b.text(b.find("[data-test=unread]", within=row)), "1")
        ben.shot("05-unread")
        b.click(element=row)
        first = ben.message("Hi Ben, lunch at noon?")

        # He quotes it in his answer.
        ben.act_on(first, "quote")
        self.assertIn("Hi Ben, lunch at noon?", b.text(b.find("[data-test=reply-bar]")))
        answer = ben.write("Noon works")
        self.assertIn("Hi Ben, lunch at noon?", b.text(b.find("[data-test=quote]", within=answer)))
        b.gone("[data-test=reply-bar]")

        # Ann sees the answer with its quote, writes twice and recalls the second.
        answer = ann.message("Noon works")
        self.assertIn("Hi Ben, lunch at noon?", a.text(a.find("[data-test=quote]", within=answer)))
        ann.write("See you at the usual place")
        mistake = ann.write("Bring the report")
        ann.act_on(mistake, "recall", confirm=True)
        a.find("[data-test=recalled]")
        a.gone("[data-test=message-text]", text="Bring the report")
        ann.shot("06-conversation")

        ben.message("See you at the usual place")
        b.find("[data-test=recalled]")
        b.gone("[data-test=message-text]", text="Bring the report")
        ben.shot("07-recalled")

        # Ann closes the application (choosing, when asked, that closing exits); the next start
        # restores her session and her history.
        ann.restart(asked=True)
        a = ann.browser
        a.find("[data-test=main]")
        self.assertEqual(a.text(a.find("[data-test=account] .account-handle")), "ann")
        a.click("[data-test=conversation-row]", text="ben")
        ann.message("Noon works")
        a.find("[data-test=recalled]")
        ann.shot("09-restored")

        # She signs out; the next start asks for the password again and keeps nothing saved.
        ann.open_dialog("settings", "settings-dialog")
        ann.shot("10-settings")
        a.click("[data-test=sign-out]")
        a.find("[data-test=sign-in]")
        ann.restart()
        a = ann.browser
        a.find("[data-test=sign-in]")
        self.assertEqual(a.all("[data-test=saved-account]"), [])
        ann.submit_sign_in(url, "wrong-password")
        error = a.find("[data-test=sign-in-error]")
        ann.shot("11-sign-in-failed")
        self.assertNotEqual(a.text(error), "")
        ann.sign_in(url, "ann-password-1")
        a.click("[data-test=conversation-row]", text="ben")
        ann.message("Noon works")

        print("\nBen saw Ann's message %.1f s after she sent it (polls every 1.7 s)" % seen_after,
              file=sys.stderr)


class LostAnswer(ShellCase):
    """A send whose answer never comes in time: the service keeps the send, unanswered, until the
    window has given up waiting, and then takes the message; the message arrives through sync,
    and the window shows it once, with nothing left to send again."""

    SENDS = r"/v1/conversations/[^/]+/messages"

    def setUp(self):
        super().setUp()
        self.serve("--seed", "demo", "--test-controls")

    def test_a_send_the_service_took_after_all_shows_once(self):
        alice = Person(self, "alice").start()
        showing_failures((alice,), lambda: self.send(alice))

    def send(self, alice):
        alice.sign_in(self.service.url, "pelnix-alice")
        b = alice.browser
        b.click("[data-test=conversation-row]", text="Bobby")
        text = "The service took this one after all"
        self.service.control("POST", "/_test/faults", {"path_regex": self.SENDS, "method": "POST",
                                                       "kind": "pass", "hold": True})
        self.addCleanup(self.service.control, "POST", "/_test/release")  # before the service stops
        since = self.service.requests()["next"]
        b.type("[data-test=composer-input]", text + ENTER, clear=False)
        # The window's own time-out runs from the moment its send reached the service.
        wait_until(lambda: any(re.fullmatch(self.SENDS, r["path"])
                               for r in self.service.requests(since, "POST")["requests"]),
                   "the send to reach the service")
        b.find("[data-test=unsynced-message][data-state=failed]", text="took too long")
        self.service.control("POST", "/_test/release")
        alice.message(text)
        wait_until(lambda: b.first("[data-test=unsynced-message]") is None, "the unsent copy to go once it arrived")
        shown = [m for m in b.all("[data-test=message]") if text in b.text(m)]
        self.assertEqual(len(shown), 1)

if __name__ == "__main__":
    unittest.main()
