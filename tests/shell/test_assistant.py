"""An AI assistant through the real application and page, against the stand-in chat service (the
demo accounts) and the stand-in AI provider: Alice sets up an assistant in the settings and tests
it, asks it about her conversation with Bob with two chosen messages and one text file picked in
the native open dialog, reads the review (compared here with what the provider receives), sends
and publishes the answer; Bob sees it as an AI reply.

Driven through WebKitWebDriver; the file dialog is typed into through XTest. Screenshots of the
settings cards, the review and the published reply go to $PELNIX_SCREENSHOTS/assistant.
"""

import json
import os
import shutil
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from stand_in import Service  # noqa: E402
from stand_in_ai import Provider, trusted_provider  # noqa: E402
from harness import ShellCase, wait_until, x11
from test_chat import Person, showing_failures
from webdriver import ELEMENT

SHOTS = os.path.join(os.environ["PELNIX_SCREENSHOTS"], "assistant")
DIALOG = "Choose a text file for this AI request"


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
        self.service = Service("--seed", "demo")
        self.addCleanup(self.service.stop)
        self.provider = trusted_provider(self, self.tmp)
        self.config_home = os.path.join(self.tmp, "config")
        os.makedirs(self.config_home)
        shutil.rmtree(SHOTS, ignore_errors=True)

    def test_set_up_review_send_and_publish(self):
        alice = Asker(self, "alice").start()
        bob = Asker(self, "bob").start()
        showing_failures((alice, bob), lambda: self.ask(alice, bob))

    def ask(self, alice, bob):
        url = self.service.url
        alice.sign_in(url, "pelnix-alice")
        bob.sign_in(url, "pelnix-bob")
        a = alice.browser

        # The assistant, in the settings: tested with the key typed, then saved.
        alice.open_dialog("settings", "settings-dialog")
        grok = a.find("[data-test=ai-card-grok]")
        base = self.provider.url + "v1"
        a.type(element=a.find("[data-test=ai-name]", within=grok), value="grokky")
        a.type(element=a.find("[data-test=ai-model]", within=grok), value="grok-3")
        a.type(element=a.find("[data-test=ai-base]", within=grok), value=base)
        a.type(element=a.find("[data-test=ai-key]", within=grok), value="xai-shell-key")
        a.click(element=a.find("[data-test=ai-test]", within=grok))
        outcome = a.find("[data-test=ai-test-outcome]", within=grok)
        self.assertIn("grok-3", a.text(outcome))
        a.click(element=a.find("[data-test=ai-save]", within=grok))
        a.find("[data-test=ai-card-status]", text="Set up as @grokky", within=grok)
        a.find("[data-test=ai-key-saved]", within=grok)
        self.assertEqual(a.script("return arguments[0].value;", {ELEMENT: a.find("[data-test=ai-key]", within=grok)}), "")
        a.script("arguments[0].scrollIntoView({block: 'start'});", {ELEMENT: a.find("[data-test=ai-assistants]")})
        alice.shot("01-settings-cards")
        a.script("arguments[0].scrollIntoView({block: 'end'});", {ELEMENT: grok})
        alice.shot("02-settings-card-saved")
        alice.escape("settings-dialog")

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


if __name__ == "__main__":
    unittest.main()
