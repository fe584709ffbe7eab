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
import uuid

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from stand_in_ai import trusted_provider  # noqa: E402
from harness import wait_until, wait_until_or_none, x11
from test_chat import showing_failures
from test_window import COMPOSER, SHOTS, SignedInWindow, Visitor, web_processes

TOO_LATE = "The Pelnix server took too long to respond. Try again in a moment."
UNAVAILABLE = "The Pelnix server is temporarily unavailable. Try again later."


class Sending(SignedInWindow):
    def setUp(self):
        super().setUp()
        directory = self.bob.call("GET", "/v1/sync")["directory"]
        self.group = next(c["id"] for c in directory["conversations"] if c.get("title") == "Weekend plans")

    def fault(self, **fields):
        self.service.control("POST", "/_test/faults", fields)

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

    def unsent(self, alice):
        """The messages shown as not sent in the open conversation: (text, what its line says)."""
        return [tuple(pair) for pair in alice.browser.script(
            "return [...document.querySelectorAll('[data-test=unsynced-message][data-state=failed]')].map((e) =>"
            "  [e.querySelector('[data-test=message-text]').textContent,"
            "   e.querySelector('[data-test=outgoing-line]').textContent]);")]

    def retry(self, alice, text):
        alice.browser.script(
            "for (const e of document.querySelectorAll('[data-test=unsynced-message][data-state=failed]'))"
            "  if (e.querySelector('[data-test=message-text]').textContent === arguments[0])"
            "    e.querySelector('[data-test=unsent-retry]').setAttribute('data-retry-this', '');", text)
        alice.browser.click("[data-retry-this]")

    def test_failed_sends_in_two_conversations_each_keep_their_own_retry(self):
        alice = Visitor(self, "alice").start()
        showing_failures((alice,), lambda: self.two_failed_sends(alice))

    def two_failed_sends(self, alice):
        self.open_conversation(alice)
        # In the direct conversation the service is unavailable; in the group it takes the message
        # but holds its answer until the application has given up waiting.
        self.fault(path="/v1/conversations/%s/messages" % self.conversation, method="POST", status=503)
        self.fault(path="/v1/conversations/%s/messages" % self.group, method="POST", kind="pass", hold=True)
        self.addCleanup(self.service.control, "POST", "/_test/release")  # before the service stops

        alice.focus_composer()
        alice.keys("for the direct chat\\n")
        wait_until(lambda: self.unsent(alice) == [("for the direct chat", "Not sent. " + UNAVAILABLE)],
                   "the unsent message with the unavailable service's text")
        self.assertEqual(alice.composer_text(), "")
        self.open(alice, self.group)
        alice.focus_composer()
        alice.keys("for the group\\n")
        wait_until(lambda: [t for t, _ in self.unsent(alice)] == ["for the group"] and TOO_LATE in self.unsent(alice)[0][1],
                   "the time-out's text", limit=90)
        alice.shot("05-group-send-timed-out")
        self.service.control("POST", "/_test/release")

        # Back in the direct conversation: its own unsent message, and the retry is the same message.
        self.open(alice, self.conversation)
        self.assertEqual([t for t, _ in self.unsent(alice)], ["for the direct chat"])
        self.retry(alice, "for the direct chat")
        nonces = wait_until(lambda: (lambda n: n if len(n) == 2 else None)([s["nonce"] for s in self.sends(self.conversation)]),
                            "the retry to reach the service")
        self.assertEqual(nonces[0], nonces[1], "the retry carries the failed send's nonce")
        wait_until(lambda: self.texts(self.conversation).count("for the direct chat") == 1, "the message to arrive")
        wait_until(lambda: not alice.browser.all("[data-test=unsynced-message]"), "the retried message to settle")

        # The group's message arrived after its time-out: its unsent copy goes, nothing is sent again.
        wait_until(lambda: "for the group" in self.texts(self.group), "the late message to arrive", limit=90)
        self.open(alice, self.group)
        wait_until(lambda: self.unsent(alice) == [], "the delivered message to leave the unsent ones")
        alice.shot("06-group-settled")
        self.assertEqual(len(self.sends(self.group)), 1)
        self.assertEqual(self.texts(self.group).count("for the group"), 1)
        self.assertEqual(self.texts(self.conversation).count("for the direct chat"), 1)

    def test_a_message_not_sent_in_an_outage_stays_through_a_new_sign_in(self):
        alice = Visitor(self, "alice").start()
        showing_failures((alice,), lambda: self.unsent_through_a_sign_in(alice))

    def unsent_through_a_sign_in(self, alice):
        self.open_conversation(alice)
        # The service is down for the send (and stands for a service that is stopped: nothing is
        # stored); it is back for what follows.
        self.fault(path="/v1/conversations/%s/messages" % self.conversation, method="POST", status=503)
        alice.focus_composer()
        alice.keys("written in the outage\\n")
        wait_until(lambda: self.unsent(alice) == [("written in the outage", "Not sent. " + UNAVAILABLE)],
                   "the message to show as not sent")
        # Bob answers something else; alice's message stays where it was, still not sent.
        self.post(self.conversation, "anyone there?")
        shown = ("return [...document.querySelectorAll('[data-test=message], [data-test=unsynced-message]')]"
                 ".slice(-2).map((e) => [e.dataset.state ?? 'stored', e.querySelector('[data-test=message-text]').textContent]);")
        wait_until(lambda: alice.browser.script(shown) == [["failed", "written in the outage"], ["stored", "anyone there?"]],
                   "bob's answer after the message not sent")
        alice.shot("12-not-sent-before-the-answer")

        # The session is revoked: the window signs out; alice signs in again on this device.
        with urllib.request.urlopen(urllib.request.Request(
                self.service.url.rstrip("/") + "/_test/revoke", data=json.dumps({"handle": "alice"}).encode(),
                method="POST", headers={"Content-Type": "application/json"}), timeout=30) as response:
            response.read()
        alice.browser.find("[data-test=sign-in]", limit=90)
        self.assertEqual(alice.browser.script("return document.querySelector('[data-test=sign-in-handle]').value;"),
                         "alice", "the expired session's handle is offered")
        alice.sign_in(self.service.url, "pelnix-alice")
        self.open(alice, self.conversation)
        wait_until(lambda: [t for t, _ in self.unsent(alice)] == ["written in the outage"],
                   "the message not sent to be there after the new sign-in")
        self.retry(alice, "written in the outage")
        wait_until(lambda: self.texts(self.conversation).count("written in the outage") == 1, "the message to arrive")
        wait_until(lambda: not alice.browser.all("[data-test=unsynced-message]"), "the retried message to settle")

    # --- what is typed while a send is under way ------------------------------------------------

    def test_text_typed_while_a_send_is_under_way_stays_in_the_box(self):
        alice = Visitor(self, "alice").start()
        showing_failures((alice,), lambda: self.typing_during_a_send(alice))

    def pending(self, alice):
        """The texts shown in the open conversation as being sent."""
        return alice.browser.script(
            "return [...document.querySelectorAll('[data-test=unsynced-message][data-state=sending]"
            " [data-test=message-text]')].map((e) => e.textContent);")

    def typing_during_a_send(self, alice):
        self.open_conversation(alice)
        route = "/v1/conversations/%s/messages" % self.conversation
        # The first send waits at the service far longer than the keys take; the others 3 s.
        self.fault(path=route, method="POST", kind="pass", delay_ms=12000)
        alice.focus_composer()
        alice.keys("sent first\\nand typed while it went")
        self.assertEqual(alice.composer_text(), "and typed while it went")
        self.assertEqual(self.pending(alice), ["sent first"])
        alice.shot("11-typed-while-a-send-went")
        wait_until(lambda: self.texts(self.conversation).count("sent first") == 1, "the message to arrive")
        wait_until(lambda: not alice.browser.all("[data-test=unsynced-message]"), "the sent message to settle")
        self.assertEqual(alice.composer_text(), "and typed while it went", "the send's outcome left the draft alone")

        # A second and a third Enter, and a double click on Send, each send the message once.
        self.fault(path=route, method="POST", kind="pass", delay_ms=3000, times=-1)
        alice.clear_composer()
        alice.keys("twice\\n\\nthrice\\n\\n\\n")
        send = alice.point_at("[data-test=composer-send]")
        alice.keys("clicked twice")
        for _ in range(2):
            x11("click", alice.window, str(send[0]), str(send[1]), "1")
        wait_until(lambda: all(self.texts(self.conversation).count(t) == 1 for t in ("twice", "thrice", "clicked twice")),
                   "the three messages to arrive")
        wait_until(lambda: not alice.browser.all("[data-test=unsynced-message]"), "the sent messages to settle")
        texts = [s["text"] for s in self.sends(self.conversation)]
        self.assertEqual([texts.count(t) for t in ("twice", "thrice", "clicked twice")], [1, 1, 1])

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

    def test_message_texts_read_as_written_in_their_own_direction(self):
        alice = Visitor(self, "alice").start()
        showing_failures((alice,), lambda: self.texts_as_written(alice))

    def texts_as_written(self, alice):
        # A text that reads "invoiceexe.pdf" when its override is obeyed, quoted, and the last one
        # in the group (its preview); then an Arabic sentence, whose stop ends it at the left.
        spoof = "invoice\u202efdp.exe"
        quoted = self.post(self.conversation, spoof)
        self.post(self.conversation, "see above", reply_to=quoted)
        self.post(self.group, spoof)
        arabic = "\u0645\u0631\u062d\u0628\u0627 \u0628\u0627\u0644\u0639\u0627\u0644\u0645."
        self.post(self.conversation, arabic)
        self.open_conversation(alice)
        b = alice.browser
        bubble = "[data-test=timeline] [data-test=message-text]"
        wait_until(lambda: b.script("return [...document.querySelectorAll(arguments[0])].at(-1)?.textContent;",
                                    bubble) == arabic, "the Arabic message")
        # Each character where the engine drew it: read left to right, the spoof must read as its
        # quote and preview do (without the override), wherever it shows.
        drawn = ("const out = [];"
                 "for (const e of document.querySelectorAll(arguments[0])) {"
                 "  const w = document.createTreeWalker(e, NodeFilter.SHOW_TEXT); const line = [];"
                 "  for (let n; (n = w.nextNode());) for (let i = 0; i < n.length; i++) {"
                 "    const r = document.createRange(); r.setStart(n, i); r.setEnd(n, i + 1);"
                 "    const box = r.getBoundingClientRect();"
                 "    if (box.width > 0) line.push([box.left + box.width / 2, n.data[i]]); }"
                 "  out.push(line); }"
                 "return out;")

        def left_to_right(where):
            return ["".join(c for _, c in sorted(line)) for line in b.script(drawn, where)]
        row = "[data-test=conversation-row][data-conversation='%s'] .row-preview" % self.group
        for where in (bubble, "[data-test=timeline] .quote-text", row):
            with self.subTest(where):
                self.assertIn("invoicefdp.exe", left_to_right(where))
        # The Arabic sentence's stop is drawn left of its first word, in the bubble and in the box.
        line = b.script(drawn, bubble)[-1]
        self.assertLess(line[-1][0], line[0][0], "the stop is drawn left of the first letter")
        b.type(COMPOSER, arabic)
        self.assertEqual(b.script("return getComputedStyle(document.querySelector(arguments[0])).direction;",
                                  COMPOSER), "rtl")
        alice.shot("10-texts-in-their-direction")

    def post(self, conversation, text, reply_to=None):
        """Bob writes `text` (quoting the message `reply_to`); its sequence number."""
        body = {"nonce": str(uuid.uuid4()), "text": text}
        if reply_to is not None:
            body["reply_to"] = reply_to
        return self.bob.call("POST", "/v1/conversations/%s/messages" % conversation, body)["seq"]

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

    def test_a_send_under_way_when_the_page_dies_comes_back_to_retry(self):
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

        # The page that came back opens the conversation with the text shown as not sent, its
        # Retry in the focus: Enter sends it, as the same message (until then Enter meets nothing).
        def retried():
            alice.keys("\\n")
            return wait_until_or_none(lambda: len(self.sends(self.conversation)) >= 2, 5)
        wait_until(retried, "the text typed before the crash to be sent again", limit=120)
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
        a.type_secret(element=a.find("[data-test=ai-key]", within=grok), value="xai-shell-key")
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
