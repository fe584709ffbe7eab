"""What a person sends from the real window when the service does not answer in time: failed
sends in two conversations, each retried or settled by itself; and what a page whose web process
dies while a send or an AI request is under way finds when it comes back.

Alice signs in to the stand-in service (demo accounts, test controls) in the real application;
she types with real key events (XTest) and moves between conversations with clicks. The service's
faults make a send fail or answer too late; its request log shows what reached it. The web process
is killed as a crash would end it; the driver's session ends with it, so from then on the window
is used through the X server only. Screenshots go to $PELNIX_SCREENSHOTS/window.
"""

import base64
import json
import os
import signal
import sys
import unittest
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from stand_in_ai import trusted_provider  # noqa: E402
from harness import wait_until, wait_until_or_none, x11
from test_chat import showing_failures
from test_window import SHOTS, SignedInWindow, Visitor, web_processes

TOO_LATE = "The Pelnix server took too long to respond. Try again in a moment."
UNAVAILABLE = "The Pelnix server is temporarily unavailable. Try again later."


class Sending(SignedInWindow):
    def setUp(self):
        super().setUp()
        directory = self.bob.call("GET", "/v1/sync")["directory"]
        self.group = next(c["id"] for c in directory["conversations"] if c.get("title") == "Weekend plans")

    def fault(self, **fields):
        req = urllib.request.Request(self.service.url.rstrip("/") + "/_test/faults", data=json.dumps(fields).encode(),
                                     method="POST", headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=30) as response:
            response.read()

    def sends(self, conversation):
        """The bodies of the sends that reached the service for `conversation`, oldest first."""
        path = "/v1/conversations/%s/messages" % conversation
        with urllib.request.urlopen("%s/_test/requests?method=POST&path=%s" % (self.service.url.rstrip("/"), path),
                                    timeout=30) as response:
            log = json.loads(response.read())["requests"]
        return [json.loads(base64.b64decode(e["body_b64"])) for e in log]

    def texts(self, conversation):
        """The texts of the conversation's messages as the service holds them (bob's view)."""
        messages = self.bob.call("GET", "/v1/sync")["messages"]
        return [m.get("text") for m in messages if m["conversation_id"] == conversation]

    def open(self, alice, conversation):
        row = "[data-test=conversation-row][data-conversation='%s']" % conversation
        alice.browser.click(row)
        alice.browser.find(row + "[aria-current=true]")

    def error(self, alice):
        shown = alice.browser.first("[data-test=composer-error]")
        return None if shown is None else alice.browser.text(shown)

    def test_failed_sends_in_two_conversations_each_keep_their_own_retry(self):
        alice = Visitor(self, "alice").start()
        showing_failures((alice,), lambda: self.two_failed_sends(alice))

    def two_failed_sends(self, alice):
        self.open_conversation(alice)
        # In the direct conversation the service is unavailable; in the group it takes the message
        # but answers after the application has given up waiting.
        self.fault(path="/v1/conversations/%s/messages" % self.conversation, method="POST", status=503)
        self.fault(path="/v1/conversations/%s/messages" % self.group, method="POST", kind="pass", delay_ms=21000)

        alice.focus_composer()
        alice.keys("for the direct chat\\n")
        wait_until(lambda: self.error(alice) == UNAVAILABLE, "the unavailable service's text")
        self.open(alice, self.group)
        alice.focus_composer()
        alice.keys("for the group\\n")
        wait_until(lambda: self.error(alice) == TOO_LATE, "the time-out's text", limit=90)
        alice.shot("05-group-send-timed-out")

        # Back in the direct conversation: its own draft and error, and the retry is the same message.
        self.open(alice, self.conversation)
        self.assertEqual(alice.composer_text(), "for the direct chat")
        self.assertEqual(self.error(alice), UNAVAILABLE)
        alice.focus_composer()
        alice.keys("\\n")
        wait_until(lambda: alice.composer_text() == "", "the retried message to leave the box")
        nonces = [s["nonce"] for s in self.sends(self.conversation)]
        self.assertEqual(len(nonces), 2)
        self.assertEqual(nonces[0], nonces[1], "the retry carries the failed send's nonce")
        wait_until(lambda: self.texts(self.conversation).count("for the direct chat") == 1, "the message to arrive")

        # The group's message arrived after its time-out: its draft and error go, nothing is sent again.
        wait_until(lambda: "for the group" in self.texts(self.group), "the late message to arrive", limit=90)
        self.open(alice, self.group)
        wait_until(lambda: alice.composer_text() == "", "the delivered text to leave the group's box")
        self.assertIsNone(self.error(alice))
        alice.focus_composer()
        alice.keys("\\n")
        alice.shot("06-group-settled")
        self.assertEqual(len(self.sends(self.group)), 1)
        self.assertEqual(self.texts(self.group).count("for the group"), 1)
        self.assertEqual(self.texts(self.conversation).count("for the direct chat"), 1)

    # --- names and lines of others' text -------------------------------------------------------

    def test_names_with_bidirectional_controls_read_as_written(self):
        alice = Visitor(self, "alice").start()
        showing_failures((alice,), lambda: self.spoofing_names(alice))

    def spoofing_names(self, alice):
        # Bob names a group so that it reads "Plans x script.png" and shares a file that reads
        # "invoiceexe.pdf": the engine lays them out, so the real window shows what they read as.
        group = self.bob.call("POST", "/v1/conversations", {
            "kind": "group", "title": "Plans \u202egnp.tpircs\u202c",
            "contact_ids": [self.alice_id()]})["id"]
        self.bob.share(group, "invoice\u202efdp.exe", b"not a pdf")
        alice.sign_in(self.service.url, "pelnix-alice")
        b = alice.browser
        row = "[data-test=conversation-row][data-conversation='%s']" % group
        b.find(row)
        shown = ("const e = document.querySelector(arguments[0]);"
                 "return e && [e.textContent, e.tagName, getComputedStyle(e).unicodeBidi];")
        cases = [(row + " .row-title", "Plans gnp.tpircs"), (row + " .row-preview", "invoicefdp.exe")]
        for where, text in cases:
            with self.subTest(where):
                wait_until(lambda: (b.script(shown, where) or [None])[0] == text, "%s to read %r" % (where, text))
                self.assertEqual(b.script(shown, where)[1:], ["BDI", "isolate"])
        b.click(row)
        wait_until(lambda: (b.script(shown, "[data-test=conversation-title] bdi") or [None])[0] == "Plans gnp.tpircs",
                   "the header's title")
        alice.shot("09-names-as-written")

    def alice_id(self):
        return next(m["id"] for c in self.bob.call("GET", "/v1/sync")["directory"]["conversations"]
                    for m in c["members"] if m["handle"] == "alice")

    # --- a page whose web process dies while a call is under way ---------------------------------

    def crash(self, alice):
        """Kills the page's web process and waits for the page that comes back to poll."""
        b = alice.browser
        dead = web_processes(b.app_pid)
        self.assertTrue(dead, "no web process under the application")
        since = self.requests()["next"]
        for pid in dead:
            os.kill(pid, signal.SIGKILL)
        wait_until(lambda: not set(dead) & set(web_processes(b.app_pid)), "the web process to end")
        wait_until(lambda: len(self.polls_since(since)) >= 2, "the page that came back to poll the service", limit=90)

    def capture(self, alice, name):
        x11("capture", x11("find", alice.window).stdout.strip(), os.path.join(SHOTS, name + ".png"))

    def test_a_send_under_way_when_the_page_dies_comes_back_in_the_box(self):
        alice = Visitor(self, "alice").start()
        showing_failures((alice,), lambda: self.send_through_a_crash(alice))

    def send_through_a_crash(self, alice):
        self.open_conversation(alice)
        # The service holds the send for a while and then drops it without storing the message.
        self.fault(path="/v1/conversations/%s/messages" % self.conversation, method="POST", kind="drop",
                   delay_ms=6000)
        alice.focus_composer()
        alice.keys("typed before the crash\\n")
        wait_until(lambda: self.sends(self.conversation), "the send to reach the service")
        self.crash(alice)

        # The page that came back opens the conversation with the text in its box, which has the
        # focus: Enter sends it, as the same message (until then Enter meets nothing to send).
        def retried():
            alice.keys("\\n")
            return wait_until_or_none(lambda: len(self.sends(self.conversation)) >= 2, 5)
        wait_until(retried, "the text typed before the crash to be sent again from the box", limit=120)
        self.capture(alice, "07-send-kept-through-a-crash-alice")
        first, second = self.sends(self.conversation)[:2]
        self.assertEqual((first["nonce"], first["text"]), (second["nonce"], second["text"]))
        wait_until(lambda: self.texts(self.conversation).count("typed before the crash") == 1, "the message to arrive")

    def test_an_ai_answer_that_arrives_while_the_page_is_gone_can_be_published(self):
        provider = self.with_provider()
        alice = Visitor(self, "alice").start()
        showing_failures((alice,), lambda: self.answer_through_a_crash(alice, provider))

    def with_provider(self):
        return trusted_provider(self, self.tmp)

    def test_the_ai_prompt_keeps_every_key_typed_quickly(self):
        provider = self.with_provider()
        alice = Visitor(self, "alice").start()
        showing_failures((alice,), lambda: self.quick_prompt(alice, provider))

    def open_ai_prompt(self, alice, provider):
        """Opens a conversation with an assistant set up, and its AI panel on a prompt alone."""
        self.open_conversation(alice)
        a = alice.browser
        self.set_up_assistant(alice, provider)
        a.click("[data-test=ai-toggle]")
        a.find("[data-test=ai-panel]")
        a.click("[data-test=ai-scope-prompt]")

    def quick_prompt(self, alice, provider):
        self.open_ai_prompt(alice, provider)
        a = alice.browser
        review = alice.point_at("[data-test=ai-prepare]")
        a.click("[data-test=ai-prompt]")
        # Typed as quickly as the X server takes keys, and Review clicked right after the last.
        typed = "Summarise this conversation for me now"
        alice.keys(typed)
        x11("click", alice.window, str(review[0]), str(review[1]), "1")
        exact = a.find("[data-test=ai-exact]")
        self.assertEqual(json.loads(a.text(exact))["prompt"], typed)

    def set_up_assistant(self, alice, provider):
        a = alice.browser
        alice.open_dialog("settings", "settings-dialog")
        grok = a.find("[data-test=ai-card-grok]")
        a.type(element=a.find("[data-test=ai-name]", within=grok), value="grokky")
        a.type(element=a.find("[data-test=ai-model]", within=grok), value="grok-3")
        a.type(element=a.find("[data-test=ai-base]", within=grok), value=provider.url + "v1")
        a.type(element=a.find("[data-test=ai-key]", within=grok), value="xai-shell-key")
        a.click(element=a.find("[data-test=ai-save]", within=grok))
        a.find("[data-test=ai-card-status]", text="Set up as @grokky", within=grok)
        alice.escape("settings-dialog")

    def answer_through_a_crash(self, alice, provider):
        self.open_ai_prompt(alice, provider)
        a = alice.browser
        a.type("[data-test=ai-prompt]", "Paid for before the crash?")
        a.click("[data-test=ai-prepare]")
        a.find("[data-test=ai-review]")
        provider.control("POST", "/_test/script", {"path": "responses", "delay_ms": 6000, "body": {
            "output": [{"type": "message", "role": "assistant",
                        "content": [{"type": "output_text", "text": "Yes, kept for you."}]}]}})
        a.click("[data-test=ai-send]")
        wait_until(lambda: any(r["path"].endswith("/responses") for r in provider.requests()),
                   "the request to reach the provider")
        self.crash(alice)

        # The page that came back shows the answer in the conversation's panel with its publishing
        # button in the focus (until then Enter meets nothing that acts on it).
        def published():
            alice.keys("\\n")
            return wait_until_or_none(lambda: "Yes, kept for you." in self.texts(self.conversation), 5)
        wait_until(published, "the answer kept through the crash to be published", limit=120)
        self.capture(alice, "08-answer-kept-through-a-crash-alice")
        self.assertEqual(len([r for r in provider.requests() if r["path"].endswith("/responses")]), 1)


if __name__ == "__main__":
    unittest.main()
