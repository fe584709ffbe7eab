"""Two people exchange files in the real application and page, against the stand-in service:
alice drops a file and a folder on her window, watches the upload in the transfers panel and
pauses and resumes it there, pastes a picture into the message box and changes her avatar; bob
sees the picture inline and her new avatar, saves the file and the folder through the native
save dialog (typed into under Xvfb), and the test compares what he saved with what she shared.

Screenshots of the transfers panel, an inline picture and the file cards go to
$PELNIX_SCREENSHOTS/sharing for review.
"""

import base64
import hashlib
import os
import pathlib
import shutil
import sys
import tempfile
import time
import unittest
import zipfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from harness import DRAWN_PICTURE, BusService, Opener, ShellCase, wait_until, window_class, x11
from test_chat import Person, showing_failures
from test_media import Api, png
from webdriver import ELEMENT, ENTER

SHOTS = os.path.join(os.environ["PELNIX_SCREENSHOTS"], "sharing")
MIB = 1024 * 1024

DECODED = ("const i = arguments[0]; "
           "return i.complete && i.naturalWidth ? [i.naturalWidth, i.naturalHeight] : null;")


SAVE_DIALOG = "Save attachment"


def dialog_shown():
    return any(line.startswith(SAVE_DIALOG + "|") and line.endswith("|1") for line in x11("stack").stdout.splitlines())


class Sharer(Person):
    def __init__(self, case, name):
        super().__init__(case, name, SHOTS)

    def status_of(self, name):
        b = self.browser
        row = b.find("[data-test=transfer]", text=name)
        return b.script("return arguments[0].dataset.status;", {ELEMENT: row}), row

    def wait_status(self, name, status, limit=60):
        def reached():
            now, row = self.status_of(name)
            return row if now == status else None
        return wait_until(reached, "%s to be %s" % (name, status), limit=limit)

    def drop(self, path):
        x11("drag", window_class(self.data_dir), pathlib.Path(path).as_uri())

    def save(self, card, target):
        """Presses the card's save button and answers the native save dialog with `target`:
        the proposed name is replaced (Control+A) by the whole path, then Return. A loaded
        machine can lose keys while the dialog still reads its folder: it is typed again while
        the dialog stays open."""
        self.browser.click("[data-test=attachment-save]", within=card)
        typed = "\\a" + target + "\\n"
        wait_until(lambda: x11("type", SAVE_DIALOG, typed, check=False).returncode == 0, "the save dialog")
        for _ in range(5):
            try:
                wait_until(lambda: not dialog_shown(), "the save dialog to close", limit=12)
                return
            except AssertionError:
                print("the save dialog kept its answer; typing it again", file=sys.stderr)
                x11("type", SAVE_DIALOG, typed, check=False)
        raise AssertionError("the save dialog took no answer")


class Sharing(ShellCase):
    def setUp(self):
        super().setUp()
        self.serve("--seed", "demo", "--test-controls")
        # A stub of the desktop's file opener, which writes down what it was handed.
        self.opener = Opener(self.tmp, self.config_home)
        self.app_env = self.opener.env
        # A short folder name: the save path is typed key by key into the dialog.
        self.saves = tempfile.mkdtemp(prefix="pelnix-save-", dir="/tmp")
        self.addCleanup(shutil.rmtree, self.saves, ignore_errors=True)
        shutil.rmtree(SHOTS, ignore_errors=True)

    def slow_uploads(self, delay_ms):
        """Each uploaded chunk waits at the service, so the upload can be watched and paused."""
        admin = Api(self.service.url, "carol", "pelnix-carol")
        if delay_ms:
            admin.call("POST", "/_test/faults", {"kind": "pass", "method": "PUT", "times": -1,
                                                 "path_regex": "/v1/files/[^/]+/chunks/[0-9]+",
                                                 "delay_ms": delay_ms})
        else:
            admin.call("DELETE", "/_test/faults")

    def test_share_watch_pause_resume_paste_avatar_and_save(self):
        alice_api = Api(self.service.url, "alice", "pelnix-alice")
        bob_id = Api(self.service.url, "bob", "pelnix-bob").user["id"]
        # The demo accounts already talk; this answers their direct conversation.
        self.conversation = alice_api.call("POST", "/v1/conversations",
                                           {"kind": "direct", "contact_id": bob_id})["id"]

        alice = Sharer(self, "alice").start()
        # Bob's window comes up over hers (no window manager runs here) only once her drops
        # are done: a drop lands on whichever window is on top at the spot.
        bob = Sharer(self, "bob")
        showing_failures((alice, bob), lambda: self.exchange(alice, bob))

    def test_signing_out_with_an_upload_running_asks_first(self):
        alice = Sharer(self, "alice").start()
        showing_failures((alice,), lambda: self.sign_out_during_an_upload(alice))

    def sign_out_during_an_upload(self, alice):
        alice.sign_in(self.service.url, "pelnix-alice")
        a = alice.browser
        a.click("[data-test=conversation-row]", text="Bobby")
        a.find("[data-test=composer-input]")
        report = os.path.join(self.tmp, "minutes.bin")
        pathlib.Path(report).write_bytes(os.urandom(4 * MIB))
        self.slow_uploads(700)
        alice.drop(report)
        a.find("[data-test=share-started]", text="minutes.bin")
        a.click("[data-test=share-show-transfers]")
        alice.wait_status("minutes.bin", "running")
        alice.escape("transfers-dialog")
        alice.open_dialog("settings", "settings-dialog")
        a.click("[data-test=sign-out]")
        question = a.find("[data-test=sign-out-question]")
        self.assertEqual(a.text(question), "Uploading \u201c\u2068minutes.bin\u2069\u201d. Signing out pauses it. Sign out anyway?")
        alice.shot("08-sign-out-asks")
        a.click("[data-test=sign-out-cancel]")
        a.gone("[data-test=sign-out-question]")
        self.assertIsNotNone(a.first("[data-test=main]"), "still signed in")
        a.click("[data-test=sign-out]")
        a.click("[data-test=sign-out]", text="Sign out anyway")
        a.find("[data-test=sign-in]")

    def test_what_a_drop_met_goes_with_the_next_message(self):
        alice = Sharer(self, "alice").start()
        showing_failures((alice,), lambda: self.drop_problem_goes(alice))

    def drop_problem_goes(self, alice):
        alice.sign_in(self.service.url, "pelnix-alice")
        a = alice.browser
        a.click("[data-test=conversation-row]", text="Bobby")
        a.find("[data-test=composer-input]")
        paths = [os.path.join(self.tmp, name) for name in ("one.txt", "two.txt")]
        for path in paths:
            pathlib.Path(path).write_text("x")
        x11("drag", window_class(alice.data_dir), *(pathlib.Path(p).as_uri() for p in paths))
        a.find("[data-test=share-error][data-about=drop]", text="Drop one file or folder at a time.")
        a.type("[data-test=composer-input]", "never mind, here it is in words" + ENTER, clear=False)
        a.gone("[data-test=share-error]")

    def exchange(self, alice, bob):
        url = self.service.url
        alice.sign_in(url, "pelnix-alice")
        a = alice.browser
        conversation_row = "[data-test=conversation-row][data-conversation='%s']" % self.conversation
        a.click(conversation_row)
        a.find("[data-test=composer-input]")

        # Alice drops a file on her window; the upload runs slowly enough to be watched.
        report = os.path.join(self.tmp, "report.bin")
        content = os.urandom(12 * MIB + 12345)
        pathlib.Path(report).write_bytes(content)
        self.slow_uploads(700)
        alice.drop(report)
        a.find("[data-test=share-started]", text="report.bin")
        a.click("[data-test=share-show-transfers]")
        a.find("[data-test=transfers-dialog]")
        row = alice.wait_status("report.bin", "running")
        self.assertIn("Uploading", a.text(row))
        # Progress with bytes and a rate once two polls have seen it move.
        a.find("[data-test=transfer-rate]", within=row)
        self.assertRegex(a.text(a.find("[data-test=transfer-bytes]", within=row)), r" of 12 MiB$")
        alice.shot("01-transfers-panel")

        a.click("[data-test=transfer-pause]", within=row)
        row = alice.wait_status("report.bin", "paused")
        paused_at = a.text(a.find("[data-test=transfer-bytes]", within=row))
        time.sleep(1.0)
        self.assertEqual(a.text(a.find("[data-test=transfer-bytes]", within=row)), paused_at)
        self.slow_uploads(0)
        a.click("[data-test=transfer-resume]", within=row)
        alice.wait_status("report.bin", "complete")

        # And a folder of two files.
        folder = os.path.join(self.tmp, "Photos")
        os.mkdir(folder)
        pathlib.Path(folder, "one.txt").write_text("first photo")
        pathlib.Path(folder, "two.txt").write_text("second photo")
        alice.drop(folder)
        alice.wait_status("Photos", "complete")
        alice.shot("02-transfers-done")
        alice.escape("transfers-dialog")

        # A picture from the clipboard: previewed with the name it is sent under (not the
        # clipboard's) and its type, then sent.
        picture = png(96, 64, (30, 140, 90))
        a.script("""
            const bytes = Uint8Array.from(atob(arguments[0]), (c) => c.charCodeAt(0));
            const data = new DataTransfer();
            data.items.add(new File([bytes], "leaf.png", {type: "image/png"}));
            const box = document.querySelector("[data-test=composer-input]");
            box.focus();
            box.dispatchEvent(new ClipboardEvent("paste", {clipboardData: data, bubbles: true, cancelable: true}));
            """, base64.b64encode(picture).decode())
        preview = a.find("[data-test=paste-preview]")
        a.find("[data-test=paste-type]", text="PNG image")
        self.assertEqual(a.text(a.find("[data-test=paste-name]", within=preview)), "Pasted image")
        alice.shot("03-paste-preview")
        a.click("[data-test=paste-send]")
        a.gone("[data-test=paste-preview]")

        # A new avatar from the profile sheet.
        avatar = png(64, 64, (200, 40, 40))
        a.click("[data-test=account]")
        a.find("[data-test=profile]")
        a.script("""
            const bytes = Uint8Array.from(atob(arguments[0]), (c) => c.charCodeAt(0));
            const data = new DataTransfer();
            data.items.add(new File([bytes], "me.png", {type: "image/png"}));
            const input = document.querySelector("[data-test=avatar-input]");
            input.files = data.files;
            input.dispatchEvent(new Event("change", {bubbles: true}));
            """, base64.b64encode(avatar).decode())
        a.find("[data-test=picture-changed]", text="Avatar changed")
        alice.escape("profile-dialog")

        # Bob sees the picture inline, decoded, and alice's new avatar in his list and timeline.
        bob.start()
        bob.sign_in(url, "pelnix-bob")
        b = bob.browser
        b.click(conversation_row)
        image = b.find("[data-test=attachment-image]", limit=90)
        drawn = wait_until(lambda: b.script(DRAWN_PICTURE, {ELEMENT: image}), "the pasted picture to be drawn")
        self.assertEqual(drawn["shown"], [96, 64])
        listed = b.find(".avatar img", within=b.find(conversation_row), limit=90)
        self.assertEqual(wait_until(lambda: b.script(DECODED, {ELEMENT: listed}), "alice's avatar"), [64, 64])
        sender = b.find(".msg-sender .avatar img")
        self.assertEqual(wait_until(lambda: b.script(DECODED, {ELEMENT: sender}), "her avatar by her messages"), [64, 64])
        bob.shot("04-inline-picture")

        # He saves the file and the folder through the save dialog.
        card = b.find("[data-test=attachment-card]", text="report.bin")
        bob.shot("05-file-cards")
        saved = os.path.join(self.saves, "report-copy.bin")
        bob.save(card, saved)
        wait_until(lambda: "Saved" in b.text(b.find("[data-test=attachment-card]", text="report.bin")),
                   "the card to say the file is saved")
        self.assertEqual(hashlib.sha256(pathlib.Path(saved).read_bytes()).hexdigest(),
                         hashlib.sha256(content).hexdigest())

        zipped = os.path.join(self.saves, "photos.zip")
        bob.save(b.find("[data-test=attachment-card]", text="Photos"), zipped)
        wait_until(lambda: "Saved" in b.text(b.find("[data-test=attachment-card]", text="Photos")),
                   "the card to say the folder is saved")
        with zipfile.ZipFile(zipped) as archive:
            names = sorted(n.split("/")[-1] for n in archive.namelist() if not n.endswith("/"))
            self.assertEqual(names, ["one.txt", "two.txt"])

        bob.open_dialog("transfers", "transfers-dialog")
        bob.wait_status("report.bin", "complete")
        self.assertIn("Saved", b.text(b.find("[data-test=transfer]", text="report.bin")))
        bob.shot("06-downloads")

        # The row of the saved file says where it went, opens it in the desktop's application
        # for it and shows it in the file manager; without a file manager, its folder opens.
        row = lambda: b.find("[data-test=transfer]", text="report.bin")
        self.assertEqual(b.text(b.find("[data-test=transfer-path]", within=row())), saved)
        uri = pathlib.Path(saved).as_uri()
        b.click("[data-test=transfer-open]", within=row())
        wait_until(lambda: self.opener.opened() == [uri], "the saved file to open")
        files = BusService("file-manager")
        self.addCleanup(files.stop)
        b.click("[data-test=transfer-show]", within=row())
        files.wait_for(lambda line: line == {"show_items": [uri]}, "the file manager to show the file")
        files.stop()
        b.click("[data-test=transfer-show]", within=row())
        wait_until(lambda: self.opener.opened() == [uri, pathlib.Path(self.saves).as_uri()], "the folder to open")


if __name__ == "__main__":
    unittest.main()
