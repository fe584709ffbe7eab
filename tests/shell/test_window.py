"""The real window as a desktop hands it input: a picture copied by another program and pasted
with Control+V, the web view's menu on a right-click, and a page that starts over.

Alice signs in to the stand-in service (demo accounts) in the real application, driven through
WebKitWebDriver; the clipboard is owned by `x11_tool clipboard`, a second process, as a desktop
program owns it after "Copy"; keys and clicks go through the X server (XTest). Screenshots go to
$PELNIX_SCREENSHOTS/window for review.
"""

import hashlib
import json
import os
import resource
import secrets
import signal
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from harness import LIMIT, ShellCase, X11_TOOL, wait_until, wait_until_or_none, window_class, x11
from test_chat import Person, showing_failures
from test_media import Api, png

SHOTS = os.path.join(os.environ["PELNIX_SCREENSHOTS"], "window")
COMPOSER = "[data-test=composer-input]"
PASTE_ERROR = "[data-test=share-error][data-about=paste]"
# The page's script asking for the clipboard's picture itself: its status and text.
ASK_FOR_PICTURE = ("return fetch('pelnix://localhost/.clipboard/image', {method: 'POST', cache: 'no-store'})"
                   ".then((r) => r.text().then((t) => [r.status, t]));")
NOT_A_PASTE = "The clipboard's picture is read only for a paste. Paste the picture again."
# How long a paste lets the page read the picture, and a margin.
PASTE_GRANT = 5 + 1


def bmp(width, height, rgb):
    """A 24-bit bottom-up BMP of one colour."""
    row = bytes(reversed(rgb)) * width
    row += b"\0" * (-len(row) % 4)
    pixels = row * height
    header = struct.pack("<IiiHHIIiiII", 40, width, height, 1, 24, 0, len(pixels), 2835, 2835, 0, 0)
    return b"BM" + struct.pack("<IHHI", 14 + len(header) + len(pixels), 0, 0, 14 + len(header)) + header + pixels


class Clipboard:
    """The CLIPBOARD selection owned by another process, offering `offers` ((target, bytes),
    in the order the owner lists them; bytes None for a target the owner hangs on when asked)
    until it is released. `launch` makes the owner's command line (to run it in a namespace of
    its own), `env` its environment (its display)."""

    def __init__(self, case, offers, launch=lambda argv: argv, env=None):
        self.folder = tempfile.mkdtemp(dir=case.tmp)
        self.hangs = any(data is None for _, data in offers)
        specs = []
        for i, (target, data) in enumerate(offers):
            if data is None:
                specs.append("%s=@silent" % target)
                continue
            path = os.path.join(self.folder, "offer-%d" % i)
            with open(path, "wb") as f:
                f.write(data)
            specs.append("%s=%s" % (target, path))
        self.process = subprocess.Popen(launch([X11_TOOL, "clipboard", *specs]), stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True, env=env)
        case.addCleanup(self.release)
        if self.process.stdout.readline().strip() != "ready":
            raise AssertionError("x11_tool could not own the clipboard")

    def release(self):
        """Gives the clipboard up; the targets it sent, in order."""
        if self.process.stdin.closed:
            return []
        if self.hangs:
            self.process.kill()
        self.process.stdin.close()
        self.process.wait(timeout=LIMIT)
        sent = [line.split(" ", 1)[1].strip() for line in self.process.stdout if line.startswith("sent ")]
        self.process.stdout.close()
        return sent


class Visitor(Person):
    def __init__(self, case, name):
        super().__init__(case, name, SHOTS)

    @property
    def window(self):
        return window_class(self.data_dir)

    def keys(self, text):
        x11("keys", self.window, text)

    def point_at(self, css, left=None):
        """A point of the element in the window's coordinates (the web view fills the window):
        its centre, or `left` pixels in from its left edge, half-way down."""
        return self.browser.script(
            "const r = document.querySelector(arguments[0]).getBoundingClientRect();"
            "const x = arguments[1] === null ? r.left + r.width / 2 : r.left + arguments[1];"
            "return [Math.round(x), Math.round(r.top + r.height / 2)];", css, left)

    def right_click(self, css, left=None):
        x, y = self.point_at(css, left)
        x11("click", self.window, str(x), str(y), "3")

    def focus_composer(self):
        b = self.browser
        b.click(COMPOSER)
        wait_until(lambda: b.script("return document.activeElement === document.querySelector(arguments[0]);",
                                    COMPOSER), "the message box to have the focus")

    def paste_from_menu(self):
        """Chooses Paste in the web view's menu over the message box, by keys: with text in the
        box Select All is the menu's last item, and Paste the one before it."""
        self.browser.type(COMPOSER, "x")
        self.right_click(COMPOSER)
        wait_until(menus, "the editing menu")
        self.keys("\\u\\u\\n")

    def clear_composer(self):
        """Empties the message box as a person does: Control+A, Backspace."""
        self.focus_composer()
        self.keys("\\a\\b")
        wait_until(lambda: self.composer_text() == "", "the message box to be empty")

    def composer_text(self):
        return self.browser.script("return document.querySelector(arguments[0]).value;", COMPOSER)


def menus():
    """The menus shown on the screen now (each: id, x, y, width, height); tooltips left out."""
    lines = (line.split() for line in x11("popups").stdout.splitlines())
    return [line[:5] for line in lines if line[5] in ("POPUP_MENU", "DROPDOWN_MENU", "MENU")]


def web_processes(pid):
    """The web content processes among the descendants of `pid`."""
    found, todo = [], [pid]
    while todo:
        current = todo.pop()
        try:
            for task in os.listdir("/proc/%d/task" % current):
                with open("/proc/%d/task/%s/children" % (current, task)) as f:
                    for child in f.read().split():
                        todo.append(int(child))
            with open("/proc/%d/comm" % current) as f:
                if f.read().strip().startswith("WebKitWebProces"):
                    found.append(current)
        except FileNotFoundError:
            continue
    return found


def core_limit(pid):
    """The soft and hard core file limits of process `pid`, in bytes (-1 for none)."""
    with open("/proc/%d/limits" % pid) as f:
        for line in f:
            if line.startswith("Max core file size"):
                values = line[len("Max core file size"):].split()[:2]
                return tuple(-1 if v == "unlimited" else int(v) for v in values)
    raise AssertionError("no core limit for process %d" % pid)


class SignedInWindow(ShellCase):
    """The stand-in service with the demo accounts and its test controls, for the cases that use
    the real window as alice."""

    def setUp(self):
        super().setUp()
        self.serve("--seed", "demo", "--test-controls")
        os.makedirs(SHOTS, exist_ok=True)
        alice_api = Api(self.service.url, "alice", "pelnix-alice")
        self.bob = Api(self.service.url, "bob", "pelnix-bob")
        # The demo accounts already talk; this answers their direct conversation.
        self.conversation = alice_api.call("POST", "/v1/conversations",
                                           {"kind": "direct", "contact_id": self.bob.user["id"]})["id"]

    def open_conversation(self, alice):
        alice.sign_in(self.service.url, "pelnix-alice")
        alice.browser.click("[data-test=conversation-row][data-conversation='%s']" % self.conversation)
        alice.browser.find(COMPOSER)

    def requests(self, since=0):
        with urllib.request.urlopen("%s/_test/requests?since=%d&path=/v1/sync" % (self.service.url.rstrip("/"), since),
                                    timeout=30) as response:
            return json.loads(response.read())

    def polls_since(self, since):
        """The application's sync requests logged from index `since` on (the test's own are left out)."""
        ours = "Bearer " + self.bob.token
        return [e for e in self.requests(since)["requests"]
                if not any(name.lower() == "authorization" and value == ours for name, value in e["headers"])]

    def received(self, digest):
        """The bytes of the attachment with that SHA-256 that bob can download, once complete."""
        def walk(value):
            if isinstance(value, dict):
                if value.get("sha256") == digest and "id" in value:
                    yield value
                for item in value.values():
                    yield from walk(item)
            elif isinstance(value, list):
                for item in value:
                    yield from walk(item)

        def download():
            for attachment in walk(self.bob.call("GET", "/v1/sync")):
                req = urllib.request.Request("%s/v1/files/%s/chunks/0" % (self.service.url.rstrip("/"), attachment["id"]),
                                             headers={"Authorization": "Bearer " + self.bob.token})
                try:
                    with urllib.request.urlopen(req, timeout=30) as response:
                        body = response.read()
                except urllib.error.HTTPError:
                    continue
                if hashlib.sha256(body).hexdigest() == digest:
                    return body
            return None
        return wait_until(download, "bob to be able to download the pasted picture", limit=90)


class Window(SignedInWindow):
    # --- what the process keeps ---------------------------------------------------------------

    def test_signing_out_leaves_no_copy_of_the_token(self):
        memo = Visitor(self, "memo").start()
        showing_failures((memo,), lambda: self.sign_in_and_out(memo))

    def sign_in_and_out(self, memo):
        """The process's memory, searched from inside through the test builds' command
        test_memory_copies (a process may read its own memory, dumpable or not; the application
        stays as it always is), no longer holds the token once the person has signed out."""
        b = memo.browser
        password = "pw-" + secrets.token_hex(16)
        since = self.service.requests()["next"]
        memo.sign_in(self.service.url, password, register=True)
        token = wait_until(lambda: self.service.bearer_token(since), "a request with the token")

        def copies(secret):
            return b.script("return window.pelnix.invoke('test_memory_copies', {hex: arguments[0]});",
                            secret.encode().hex())
        self.assertTrue(copies(token), "signed in, the application holds its token: the search sees it")

        memo.open_dialog("settings", "settings-dialog")
        b.click("[data-test=sign-out]")
        b.find("[data-test=sign-in]")
        # What the session's last tasks still held goes with them, a moment after the page's answer.
        # (The password typed into the page is also held by WebKit itself, in the message that
        # carried the page's call to this process, which the shell cannot reach; the headless test
        # shows that the back end keeps none.)
        left = copies(token)
        deadline = time.monotonic() + 10
        while left and time.monotonic() < deadline:
            time.sleep(0.1)
            left = copies(token)
        self.assertEqual(left, [], "copies of the token left after sign-out")

    def test_the_web_process_may_write_no_core_file(self):
        """Started where core files are allowed, the application lowers its core limit to 0 before
        WebKit starts its processes, which inherit it and cannot raise it again."""
        soft, hard = resource.getrlimit(resource.RLIMIT_CORE)
        if hard == 0:
            self.skipTest("core files are not allowed here to begin with")
        resource.setrlimit(resource.RLIMIT_CORE, (hard, hard))
        self.addCleanup(resource.setrlimit, resource.RLIMIT_CORE, (soft, hard))
        alice = Visitor(self, "alice").start()
        self.assertNotEqual(core_limit(alice.browser.driver.pid), (0, 0))
        web = wait_until(lambda: web_processes(alice.browser.app_pid), "the web process")
        for pid in [alice.browser.app_pid, *web]:
            self.assertEqual(core_limit(pid), (0, 0), "the core limit of process %d" % pid)

    # --- pasting a copied picture -------------------------------------------------------------

    def test_picture_copied_elsewhere_pastes_and_sends(self):
        alice = Visitor(self, "alice").start()
        showing_failures((alice,), lambda: self.paste_pictures(alice))

    def paste_pictures(self, alice):
        self.open_conversation(alice)
        b = alice.browser
        picture = png(80, 48, (200, 120, 30))
        # What the owner offers, and what the preview must say. The engine hands the page none of
        # these; a second format beside PNG is not taken while PNG is there.
        cases = [
            ("a PNG", [("image/png", picture)], "PNG image"),
            ("a BMP alone", [("image/bmp", bmp(20, 10, (0, 0, 255)))], "BMP image"),
            ("a BMP listed before a PNG", [("image/bmp", bmp(20, 10, (0, 0, 255))), ("image/png", picture)], "PNG image"),
        ]
        for name, offers, described in cases:
            with self.subTest(name):
                clipboard = Clipboard(self, offers)
                alice.focus_composer()
                alice.keys("\\v")
                b.find("[data-test=paste-preview]")
                b.find("[data-test=paste-type]", text=described)
                self.assertEqual(b.text(b.find("[data-test=paste-name]")), "Pasted image")
                self.assertEqual(alice.composer_text(), "")
                b.click("[data-test=paste-cancel]")
                b.gone("[data-test=paste-preview]")
                clipboard.release()

        # The middle button pastes the primary selection, the engine's paste: the clipboard's
        # picture is not asked for it (the shell would refuse it, and the page show that). The
        # page has seen that paste once a key typed after it has arrived; a read it began is
        # answered before one asked for later.
        clipboard = Clipboard(self, [("image/png", picture)])
        x, y = alice.point_at(COMPOSER)
        x11("click", alice.window, str(x), str(y), "2")
        alice.keys("m")
        wait_until(lambda: alice.composer_text() == "m", "the key typed after the middle click")
        self.assertEqual(b.script(ASK_FOR_PICTURE), [403, NOT_A_PASTE])
        self.assertEqual(clipboard.release(), [])
        self.assertIsNone(b.first("[data-test=paste-preview]"))
        self.assertIsNone(b.first(PASTE_ERROR))
        alice.clear_composer()

        # A damaged picture meets the same checks as any pasted one, with their text.
        clipboard = Clipboard(self, [("image/png", picture[:40])])
        alice.focus_composer()
        alice.keys("\\v")
        error = b.find("[data-test=share-error][data-about=paste]")
        self.assertIn("Pasted image", b.text(error))
        b.gone("[data-test=paste-preview]")
        clipboard.release()

        # Text on the clipboard is pasted as text, also beside a picture, and shows no preview.
        words = "copied words"
        clipboard = Clipboard(self, [("image/png", picture), ("UTF8_STRING", words.encode()),
                                     ("text/plain;charset=utf-8", words.encode())])
        alice.focus_composer()
        alice.keys("\\v")
        wait_until(lambda: alice.composer_text() == words, "the copied text in the message box")
        self.assertIsNone(b.first("[data-test=paste-preview]"))
        clipboard.release()
        alice.clear_composer()
        # Text in Latin-1 (STRING) arrives as the same characters.
        clipboard = Clipboard(self, [("STRING", "caf\u00e9 cr\u00e8me".encode("latin-1"))])
        alice.focus_composer()
        alice.keys("\\v")
        wait_until(lambda: alice.composer_text() == "caf\u00e9 cr\u00e8me", "the Latin-1 text in the message box")
        clipboard.release()
        alice.clear_composer()

        # The picture itself, pasted and sent: bob can download exactly its bytes.
        clipboard = Clipboard(self, [("image/png", picture)])
        alice.focus_composer()
        alice.keys("\\v")
        b.find("[data-test=paste-type]", text="PNG image")
        alice.shot("01-pasted-picture")
        b.click("[data-test=paste-send]")
        b.gone("[data-test=paste-preview]")
        self.assertEqual(self.received(hashlib.sha256(picture).hexdigest()), picture)
        alice.shot("02-pasted-picture-sent")

    def test_the_page_reads_the_clipboards_picture_only_for_a_paste(self):
        alice = Visitor(self, "alice").start()
        showing_failures((alice,), lambda: self.reads_only_for_a_paste(alice))

    def reads_only_for_a_paste(self, alice):
        self.open_conversation(alice)
        b = alice.browser
        picture = png(32, 24, (90, 20, 160))

        # The page's script asking on its own gets a refusal, and the clipboard's owner is asked
        # for nothing; the bridge's call rejects with the same text.
        clipboard = Clipboard(self, [("image/png", picture)])
        self.assertEqual(b.script(ASK_FOR_PICTURE), [403, NOT_A_PASTE])
        self.assertEqual(b.script("return window.pelnix.clipboardImage().then(() => 'read', (text) => text);"),
                         NOT_A_PASTE)
        self.assertEqual(clipboard.release(), [])

        # Control+V pastes the picture; its one read used, the script is refused again.
        def pasted(paste, shot=None):
            clipboard = Clipboard(self, [("image/png", picture)])
            alice.focus_composer()
            paste()
            b.find("[data-test=paste-type]", text="PNG image")
            if shot:
                alice.shot(shot)
            self.assertEqual(b.script(ASK_FOR_PICTURE), [403, NOT_A_PASTE])
            self.assertEqual(clipboard.release(), ["image/png"])
            b.click("[data-test=paste-cancel]")
            b.gone("[data-test=paste-preview]")
        with self.subTest("Control+V"):
            pasted(lambda: alice.keys("\\v"))

        # The menu's Paste pastes the picture the same way.
        with self.subTest("the menu's Paste"):
            pasted(alice.paste_from_menu, "05-pasted-from-the-menu")
            wait_until(lambda: menus() == [], "the menu to close")
            alice.clear_composer()

        # A paste into a field that takes no picture (the list's filter) leaves its read unused:
        # the page may use it at once, once, and not after a few seconds. The page has seen the
        # paste, which the shell's grant comes before, once its event has run.
        b.script("window.__pastes = 0; document.addEventListener('paste', () => window.__pastes++, true);")
        for pause, answer in ((0, 200), (PASTE_GRANT, 403)):
            clipboard = Clipboard(self, [("image/png", picture)])
            pastes = b.script("return window.__pastes;")
            b.click("[data-test=filter]")
            alice.keys("\\v")
            wait_until(lambda: b.script("return window.__pastes;") == pastes + 1, "the paste in the filter")
            time.sleep(pause)
            self.assertEqual(b.script(ASK_FOR_PICTURE)[0], answer)
            self.assertEqual(b.script(ASK_FOR_PICTURE), [403, NOT_A_PASTE])
            clipboard.release()

    def test_every_paste_ends_in_a_preview_or_a_text(self):
        alice = Visitor(self, "alice").start()
        showing_failures((alice,), lambda: self.pastes_that_end(alice))

    def pastes_that_end(self, alice):
        self.open_conversation(alice)
        b = alice.browser
        picture = png(40, 30, (10, 160, 90))
        error = "[data-test=share-error][data-about=paste]"

        def paste_shows(offers, shown, text, hold=None, paste=lambda: alice.keys("\\v")):
            clipboard = Clipboard(self, offers)
            try:
                if hold:
                    hold(clipboard)
                alice.focus_composer()
                paste()
                b.find(shown, text=text)
                # The window answers meanwhile, and the box keeps the focus: a key typed after the
                # paste arrives there.
                alice.keys("k")
                wait_until(lambda: alice.composer_text().endswith("k"), "the key typed after the paste")
                if b.first("[data-test=paste-cancel]"):
                    b.click("[data-test=paste-cancel]")
            finally:
                if hold:
                    os.kill(clipboard.process.pid, signal.SIGCONT)
                clipboard.release()
            alice.clear_composer()

        # A picture of no bytes meets the checks, with their text.
        with self.subTest("a picture of no bytes"):
            paste_shows([("image/png", b"")], error, "Pasted image")
        # An owner that never answers: a clear text, and the window goes on.
        with self.subTest("an owner that does not answer"):
            paste_shows([("image/png", picture)], error, "does not answer",
                        hold=lambda c: os.kill(c.process.pid, signal.SIGSTOP))
        # The menu's Paste asks the owner first as the keys do.
        with self.subTest("an owner that does not answer, pasted from the menu"):
            paste_shows([("image/png", picture)], error, "does not answer",
                        hold=lambda c: os.kill(c.process.pid, signal.SIGSTOP), paste=alice.paste_from_menu)
        # An owner that lists text and never hands it over: a clear text, and the window goes on.
        with self.subTest("an owner that offers text and never answers it"):
            paste_shows([("UTF8_STRING", None), ("image/png", picture)], error,
                        "Pasted text: The program that holds the clipboard does not answer. Copy the text again")
        # Text that the engine does not paste beside a picture: the picture.
        with self.subTest("bare text/plain beside a picture"):
            paste_shows([("text/plain", b"words"), ("image/png", picture)], "[data-test=paste-type]", "PNG image")
        # Far more than a pasted image may be: refused without reading it all.
        with self.subTest("a picture far over the limit"):
            paste_shows([("image/png", picture + b"\0" * (48 * 1024 * 1024))], error, "Images can be up to 16 MiB.")

    # --- the web view's menu and a page that starts over --------------------------------------

    def texts_here(self):
        """The texts of the direct conversation's messages as the service holds them."""
        return [m.get("text") for m in self.bob.call("GET", "/v1/sync")["messages"]
                if m["conversation_id"] == self.conversation]

    def test_menu_offers_only_editing_and_the_page_comes_back_to_the_session(self):
        alice = Visitor(self, "alice").start()
        showing_failures((alice,), lambda: self.menu_and_reloads(alice))

    def menu_and_reloads(self, alice):
        self.open_conversation(alice)
        b = alice.browser
        b.script("window.__menus = 0; document.addEventListener('contextmenu', () => window.__menus++, true);")

        # Away from fields and selections the engine's menu (Back, Forward, Stop, Reload) does not
        # open. The page has seen the click when its event has run; a menu would open from there.
        alice.right_click("[data-test=conversation-title]")
        wait_until(lambda: b.script("return window.__menus;") == 1, "the page to see the right-click")
        b.script("return 1;")
        self.assertEqual(menus(), [])

        # In the message box with its text selected: a menu whose first item cuts the text and
        # whose last one selects all of it, and nothing else between that moves the selection.
        b.type(COMPOSER, "draft to cut")
        b.script("const box = document.querySelector(arguments[0]); box.focus(); box.setSelectionRange(0, 5);", COMPOSER)
        # Over the selected word, as a person points at what they selected.
        alice.right_click(COMPOSER, left=14)
        menu = wait_until(menus, "the editing menu")
        self.assertEqual(len(menu), 1)
        x11("capture", menu[0][0], os.path.join(SHOTS, "03-editing-menu-alice.png"))
        alice.keys("\\d\\n")
        wait_until(lambda: alice.composer_text() == " to cut", "Cut to take the selected text")
        wait_until(lambda: menus() == [], "the menu to close")

        b.script("document.querySelector(arguments[0]).setSelectionRange(0, 0);", COMPOSER)
        alice.right_click(COMPOSER, left=14)
        wait_until(menus, "the editing menu")
        alice.keys("\\u\\n")
        selected = "const box = document.querySelector(arguments[0]); return [box.selectionStart, box.selectionEnd];"
        wait_until(lambda: b.script(selected, COMPOSER) == [0, len(" to cut")], "Select All, the last item")
        wait_until(lambda: menus() == [], "the menu to close")

        # Over text selected in a message: the selection stays and the engine's menu offers Copy
        # (its only item there), not the message's own menu.
        message = "[data-test=message][data-seq]"
        b.script("const m = [...document.querySelectorAll(arguments[0])].at(-1);"
                 "const t = m.querySelector('.msg-text') || m; const r = document.createRange();"
                 "r.selectNodeContents(t); getSelection().removeAllRanges(); getSelection().addRange(r);",
                 message)
        picked = b.script("return getSelection().toString();")
        self.assertTrue(picked)
        x, y = b.script("const m = [...document.querySelectorAll(arguments[0])].at(-1);"
                        "const t = (m.querySelector('.msg-text') || m).getBoundingClientRect();"
                        "return [Math.round(t.left + 8), Math.round(t.top + t.height / 2)];", message)
        x11("click", alice.window, str(x), str(y), "3")
        wait_until(menus, "the engine's menu over the selected text")
        self.assertEqual(b.script("return getSelection().toString();"), picked)
        self.assertIsNone(b.first("[role=menu]"), "the message's own menu")
        alice.keys("\\e")
        wait_until(lambda: menus() == [], "the menu to close")

        # The page loaded again comes back to the running session, not to the sign-in screen, with
        # the conversation that was open.
        b.session("POST", "/refresh", {})
        b.find("[data-test=main]")
        self.assertEqual(b.text(b.find("[data-test=account] .account-handle")), "alice")
        self.assertEqual(b.all("[data-test=sign-in]"), [])
        b.find("[data-test=conversation-row][data-conversation='%s'][aria-current=true]" % self.conversation)
        alice.write("written after the reload")
        wait_until(lambda: "written after the reload" in json.dumps(self.bob.call("GET", "/v1/sync")),
                   "the message to reach the service")

        # And so does a page whose web process died. The driver ends its session with the page,
        # so from here on the window is watched through the service and used through the X
        # server: the page that came back polls the service, and a message typed into the box
        # of the conversation it opened again (no click) arrives there.
        dead = web_processes(b.app_pid)
        self.assertTrue(dead, "no web process under the application")
        for pid in dead:
            os.kill(pid, signal.SIGKILL)
        wait_until(lambda: not set(dead) & set(web_processes(b.app_pid)), "the web process to end")
        since = self.requests()["next"]
        wait_until(lambda: len(self.polls_since(since)) >= 2, "the page that came back to poll the service",
                   limit=90)

        def typed_and_sent():
            alice.keys("written after the crash\\n")
            return wait_until_or_none(lambda: "written after the crash" in self.texts_here(), 10)
        wait_until(typed_and_sent, "the message written after the crash to reach the service", limit=120)
        x11("capture", x11("find", alice.window).stdout.strip(), os.path.join(SHOTS, "04-after-crash-alice.png"))


if __name__ == "__main__":
    unittest.main()
