"""An AI assistant through the real application and page, against the stand-in chat service (the
demo accounts) and the stand-in AI provider: Alice sets up an assistant in the settings and tests
it, asks it about her conversation with Bob with two chosen messages and one text file picked in
the native open dialog, reads the review (compared here with what the provider receives), sends
and publishes the answer; Bob sees it as an AI reply. Then what can go wrong around that: an
answer that comes while she is in another conversation, a request she cancels, a group member who
leaves before she publishes, and a reviewed message with a bidirectional control that Bob recalls.

Driven through WebKitWebDriver; the file dialog is typed into through XTest. Screenshots of the
settings cards, the review and the published reply go to $PELNIX_SCREENSHOTS/assistant.
"""

import json
import os
import shutil
import sys
import unittest
import urllib.request
import uuid

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from stand_in import Service  # noqa: E402
from stand_in_ai import Provider, trusted_provider  # noqa: E402
from harness import ShellCase, wait_until, x11
from test_chat import Person, showing_failures
from test_media import Api
from webdriver import ELEMENT

SHOTS = os.path.join(os.environ["PELNIX_SCREENSHOTS"], "assistant")
DIALOG = "Choose a text file for this AI request"
GROUP = "Weekend plans"
# The left edges of a text's first and last character as laid out in an element.
EDGES = """
const walker = document.createTreeWalker(arguments[0], NodeFilter.SHOW_TEXT);
for (let node = walker.nextNode(); node; node = walker.nextNode()) {
  const at = node.data.indexOf(arguments[1]);
  if (at < 0) continue;
  const left = (i) => { const r = document.createRange(); r.setStart(node, i); r.setEnd(node, i + 1);
                        return r.getBoundingClientRect().left; };
  return [left(at), left(at + arguments[1].length - 1)];
}
return null;
"""


def answer_of(text):
    """A scripted provider answer of one assistant message."""
    return {"output": [{"type": "message", "role": "assistant", "content": [{"type": "output_text", "text": text}]}]}


class Asker(Person):
    def __init__(self, case, name):
        super().__init__(case, name, SHOTS)

    def pick_in_dialog(self, path=None):
        """Waits for the native open dialog and answers it: the path typed (which opens its
        location field) and Return, or Escape without a path. A loaded machine can lose keys to
        the dialog while it is still reading its folder: the path is typed again over what the
        field holds (Control+A) while the dialog stays open."""
        typed = "\\e" if path is None else path + "\\n"
        wait_until(lambda: x11("type", DIALOG, typed, check=False).returncode == 0, "the open dialog")
        for _ in range(5):
            try:
                wait_until(lambda: not dialog_shown(), "the dialog to close", limit=12)
                return
            except AssertionError:
                print("the open dialog kept its answer; typing it again", file=sys.stderr)
                x11("type", DIALOG, typed if path is None else "\\a" + typed, check=False)
        raise AssertionError("the open dialog took no answer")


def dialog_shown():
    return any(line.startswith(DIALOG + "|") and line.endswith("|1") for line in x11("stack").stdout.splitlines())


class AssistantThroughTheWindow(ShellCase):
    def setUp(self):
        super().setUp()
        self.service = Service("--seed", "demo", "--test-controls")
        self.addCleanup(self.service.stop)
        self.provider = trusted_provider(self, self.tmp)
        self.config_home = os.path.join(self.tmp, "config")
        os.makedirs(self.config_home)
        shutil.rmtree(SHOTS, ignore_errors=True)

    def test_set_up_review_send_and_publish(self):
        alice = Asker(self, "alice").start()
        bob = Asker(self, "bob").start()
        showing_failures((alice, bob), lambda: self.ask(alice, bob))

    def set_up_assistant(self, person, before_saving=None, saved=None):
        """The assistant, in the settings: its fields typed (then `before_saving(card)`) and
        saved (then `saved(card)`)."""
        a = person.browser
        person.open_dialog("settings", "settings-dialog")
        grok = a.find("[data-test=ai-card-grok]")
        a.type(element=a.find("[data-test=ai-name]", within=grok), value="grokky")
        a.type(element=a.find("[data-test=ai-model]", within=grok), value="grok-3")
        a.type(element=a.find("[data-test=ai-base]", within=grok), value=self.provider.url + "v1")
        a.type_secret(element=a.find("[data-test=ai-key]", within=grok), value="xai-shell-key")
        if before_saving:
            before_saving(grok)
        a.click(element=a.find("[data-test=ai-save]", within=grok))
        a.find("[data-test=ai-card-status]", text="Set up as @grokky", within=grok)
        if saved:
            saved(grok)
        person.escape("settings-dialog")

    def review(self, person, conversation, prompt, chosen=()):
        """A request in `conversation` (its row's text) with its prompt, of the recent messages
        or of the `chosen` ones, up to its review."""
        a = person.browser
        a.click("[data-test=conversation-row]", text=conversation)
        a.click("[data-test=ai-toggle]")
        if chosen:
            a.click("[data-test=ai-scope-selected]")
            for text in chosen:
                a.click(element=person.message(text))
        a.type("[data-test=ai-prompt]", prompt)
        a.click("[data-test=ai-prepare]")
        return a.find("[data-test=ai-review]")

    def asked(self):
        return [r for r in self.provider.requests() if r["path"].endswith("/responses")]

    def control(self, path, body):
        req = urllib.request.Request(self.service.url.rstrip("/") + path, data=json.dumps(body).encode(),
                                     method="POST", headers={"Content-Type": "application/json"})
        urllib.request.urlopen(req, timeout=30).close()

    @staticmethod
    def conversation_of(api, title):
        directory = api.call("GET", "/v1/sync?after=0&recall_after=0")["directory"]
        return next(c["id"] for c in directory["conversations"] if c["title"] == title)

    @staticmethod
    def texts_in(api, conversation):
        page = api.call("GET", "/v1/sync?after=0&recall_after=0")
        return [m["text"] for m in page["messages"] if m["conversation_id"] == conversation]

    def ask(self, alice, bob):
        url = self.service.url
        alice.sign_in(url, "pelnix-alice")
        bob.sign_in(url, "pelnix-bob")
        a = alice.browser

        # The assistant, in the settings: tested with the key typed, then saved.
        base = self.provider.url + "v1"

        def test_connection(grok):
            a.click(element=a.find("[data-test=ai-test]", within=grok))
            outcome = a.find("[data-test=ai-test-outcome]", within=grok)
            self.assertIn("grok-3", a.text(outcome))

        def look(grok):
            a.find("[data-test=ai-key-saved]", within=grok)
            self.assertEqual(a.script("return arguments[0].value;", {ELEMENT: a.find("[data-test=ai-key]", within=grok)}), "")
            a.script("arguments[0].scrollIntoView({block: 'start'});", {ELEMENT: a.find("[data-test=ai-assistants]")})
            alice.shot("01-settings-cards")
            a.script("arguments[0].scrollIntoView({block: 'end'});", {ELEMENT: grok})
            alice.shot("02-settings-card-saved")
        self.set_up_assistant(alice, test_connection, look)

        # The request: two chosen messages and one file from the open dialog.
        a.click("[data-test=conversation-row]", text="Bobby")
        chosen = ["Yes, thanks. I will go through them tonight.", "Good catch, a fixed version comes tomorrow."]
        alice.message(chosen[1])
        a.click("[data-test=ai-toggle]")
        a.find("[data-test=ai-panel]")
        a.click("[data-test=ai-scope-selected]")
        for text in chosen:
            a.click(element=alice.message(text))
        a.find("[data-test=ai-selected-count]", text="2 messages")
        notes = os.path.join(self.tmp, "notes.txt")
        note = "Slides v2:\tchart \"2\" uses the Q3 numbers \\ café\n"
        with open(notes, "w", encoding="utf-8") as f:
            f.write(note)
        a.click("[data-test=ai-add-file]")
        alice.pick_in_dialog()  # cancelled: nothing is added
        a.find("[data-test=ai-add-file]", text="Add a text file")
        self.assertEqual(a.all("[data-test=ai-file]"), [])
        a.click("[data-test=ai-add-file]")
        alice.pick_in_dialog(notes)
        a.find("[data-test=ai-file]", text="notes.txt")
        a.type("[data-test=ai-prompt]", "Is the chart fixed?")
        a.click("[data-test=ai-prepare]")
        a.find("[data-test=ai-review]")
        exact = a.text(a.find("[data-test=ai-exact]"))
        endpoint = a.text(a.find("[data-test=ai-endpoint]"))
        self.assertEqual(endpoint, base + "/responses")
        self.assertEqual(json.loads(exact), {
            "prompt": "Is the chart fixed?",
            "messages": [{"sender": "alice", "text": chosen[0]}, {"sender": "bob", "text": chosen[1]}],
            "files": [{"name": "notes.txt", "text": note}]})
        alice.shot("03-review")
        a.script("arguments[0].scrollIntoView({block: 'end'});", {ELEMENT: a.find("[data-test=ai-exact]")})
        alice.shot("04-review-exact")

        a.click("[data-test=ai-send]")
        answer = a.find("[data-test=ai-answer-text]")
        self.assertEqual(a.text(answer), "Answer from grok-3: Is the chart fixed?")
        sent = [r for r in self.provider.requests() if r["path"].endswith("/responses")]
        self.assertEqual(len(sent), 1)
        self.assertEqual(self.provider.url[:-1] + sent[0]["path"], endpoint)
        # The review showed the context byte for byte as the provider received it.
        content = json.loads(Provider.body(sent[0]))["input"][1]["content"]
        self.assertEqual(content, exact)
        alice.shot("05-answer")
        a.click("[data-test=ai-publish]")

        # Bob sees it as an AI reply with the provider's mark.
        b = bob.browser
        b.click("[data-test=conversation-row]", text="alice")
        reply = bob.message("Answer from grok-3: Is the chart fixed?")
        b.find(".ai-badge img[src='providers/grok.svg']", within=reply)
        alice.message("Answer from grok-3: Is the chart fixed?")
        bob.shot("06-reply")

    def test_an_answer_waits_for_its_conversation_and_cancel_stops_a_request(self):
        alice = Asker(self, "alice").start()
        showing_failures((alice,), lambda: self.leave_and_cancel(alice))

    def leave_and_cancel(self, alice):
        alice.sign_in(self.service.url, "pelnix-alice")
        a = alice.browser
        self.set_up_assistant(alice)

        # Cancel while the provider holds its answer: the request ends, nothing is published.
        self.provider.control("POST", "/_test/script", {"path": "responses", "hold": True, "body": answer_of("Never shown")})
        self.review(alice, "Bobby", "Is the chart fixed?")
        a.click("[data-test=ai-send]")
        wait_until(lambda: len(self.asked()) == 1, "the provider to be asked")
        a.find("[data-test=ai-waiting]", text="the answer is kept here for you")
        a.find("[data-test=ai-send]", text="Waiting for the answer")
        alice.shot("07-waiting")
        a.click("[data-test=ai-cancel-send]")
        a.find("[data-test=ai-send-error]", text="The AI request was cancelled")
        a.find("[data-test=ai-prompt]")

        # Asked again, and left for another conversation and the close button while the provider
        # holds the answer: it waits for Alice in the conversation it is about.
        text = "Yes: the chart uses the Q3 numbers now."
        self.provider.control("POST", "/_test/script", {"path": "responses", "hold": True, "body": answer_of(text)})
        a.click("[data-test=ai-prepare]")
        a.click("[data-test=ai-send]")
        wait_until(lambda: len(self.asked()) == 2, "the provider to be asked again")
        a.click("[data-test=conversation-row]", text=GROUP)
        a.find("[data-test=composer]")
        a.click("[data-test=conversation-row]", text="Bobby")
        a.find("[data-test=ai-cancel-send]")  # still waited for
        a.click("[data-test=ai-close]")
        a.click("[data-test=conversation-row]", text=GROUP)
        self.provider.control("POST", "/_test/release")
        a.click("[data-test=conversation-row]", text="Bobby")
        self.assertEqual(a.text(a.find("[data-test=ai-answer-text]")), text)
        alice.shot("08-answer-kept")
        a.click("[data-test=ai-publish]")
        alice.message(text)
        bob = Api(self.service.url, "bob", "pelnix-bob")
        self.assertEqual(self.texts_in(bob, self.conversation_of(bob, None)).count(text), 1)
        self.assertEqual(len(self.asked()), 2, "each request asked the provider once")

    def test_a_group_answer_goes_out_after_a_member_left(self):
        alice = Asker(self, "alice").start()
        showing_failures((alice,), lambda: self.member_leaves(alice))

    def member_leaves(self, alice):
        alice.sign_in(self.service.url, "pelnix-alice")
        a = alice.browser
        self.set_up_assistant(alice)
        self.review(alice, GROUP, "Who brings snacks?")
        a.click("[data-test=ai-send]")
        a.find("[data-test=ai-answer-text]")
        self.assertEqual(len(a.all("[data-test=ai-reader]")), 2)
        bob = Api(self.service.url, "bob", "pelnix-bob")
        group = self.conversation_of(bob, GROUP)
        self.control("/_test/leave", {"handle": "carol", "conversation": group})
        wait_until(lambda: len(a.all("[data-test=ai-reader]")) == 1, "Carol's box to go")
        a.click("[data-test=ai-publish]")
        alice.message("Answer from grok-3: Who brings snacks?")
        self.assertIsNone(a.first("[data-test=ai-publish-error]"))
        self.assertIn("Answer from grok-3: Who brings snacks?", self.texts_in(bob, group))

    def test_a_reviewed_message_shows_its_controls_and_a_recall_dates_the_review(self):
        alice = Asker(self, "alice").start()
        showing_failures((alice,), lambda: self.reviewed_message(alice))

    def reviewed_message(self, alice):
        alice.sign_in(self.service.url, "pelnix-alice")
        a = alice.browser
        self.set_up_assistant(alice)
        bob = Api(self.service.url, "bob", "pelnix-bob")
        chat = self.conversation_of(bob, None)
        text = "The slides: \u202eniarT\u202c 7 is late"
        seq = bob.call("POST", "/v1/conversations/%s/messages" % chat,
                       {"nonce": str(uuid.uuid4()), "text": text, "reply_to": None})["seq"]
        a.click("[data-test=conversation-row]", text="Bobby")
        alice.message("The slides")
        self.review(alice, "Bobby", "What is late?", chosen=["The slides"])
        exact = a.find("[data-test=ai-exact]")
        shown = a.text(exact)
        # The control is shown as its escape, which reads as the same JSON, and not obeyed: the
        # rest of the text still runs left to right.
        self.assertNotIn("\u202e", shown)
        self.assertEqual(json.loads(shown)["messages"], [{"sender": "bob", "text": text}])
        first, last = a.script(EDGES, {ELEMENT: exact}, "niarT")
        self.assertLess(first, last)
        alice.shot("09-review-controls")

        bob.call("DELETE", "/v1/conversations/%s/messages/%d" % (chat, seq))
        a.find("[data-test=ai-stale]", text="recalled or hidden")
        self.assertTrue(a.script("return arguments[0].disabled;", {ELEMENT: a.find("[data-test=ai-send]")}))
        alice.shot("10-review-out-of-date")
        self.assertEqual(self.asked(), [])


if __name__ == "__main__":
    unittest.main()
