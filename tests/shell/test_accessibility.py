"""The real window checked with axe-core, in the engine, on its main screens in the light and the
dark theme: sign-in, a conversation, the transfers panel with every transfer finished, people, the
settings with the AI assistants, and the private chat dialog. No screen may have a serious or
critical violation, and the main screens have their one main landmark and level-one heading.

axe-core comes from the page's development modules (ui/node_modules, `npm ci` in ui/); the suite
skips without it. Screenshots of the checked screens go to $PELNIX_SCREENSHOTS/accessibility.
"""

import base64
import os
import shutil
import struct
import sys
import unittest
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
from stand_in import Service  # noqa: E402
from harness import ShellCase, wait_until
from test_chat import ESCAPE, PELNIX
from test_media import png
from webdriver import ELEMENT, Browser

AXE = os.path.join(HERE, "..", "..", "ui", "node_modules", "axe-core", "axe.min.js")
SHOTS = os.path.join(os.environ["PELNIX_SCREENSHOTS"], "accessibility")
# Faults of these two kinds are only "moderate" to axe, but every screen of the window has them
# to get right.
STRUCTURE = ("landmark-one-main", "page-has-heading-one")

RUN = """
const done = arguments[arguments.length - 1];
axe.run(document, {resultTypes: ["violations"]}).then(
  (r) => done(r.violations.map((v) => ({id: v.id, impact: v.impact, help: v.help,
    nodes: v.nodes.slice(0, 4).map((n) => n.target.join(" ") + " | " + n.failureSummary.split("\\n").slice(1, 3).join(" "))}))),
  (e) => done({error: String(e)}));
"""

PASTE = """
const bytes = Uint8Array.from(atob(arguments[0]), (c) => c.charCodeAt(0));
const data = new DataTransfer();
data.items.add(new File([bytes], arguments[1], {type: "image/png"}));
const box = document.querySelector("[data-test=composer-input]");
box.focus();
box.dispatchEvent(new ClipboardEvent("paste", {clipboardData: data, bubbles: true, cancelable: true}));
"""


def brightness(picture):
    """The mean luma (0 to 1) of an 8-bit RGB or RGBA PNG, as WebDriver's screenshots are."""
    pos, idat = 8, b""
    while pos < len(picture):
        length, kind = struct.unpack(">I4s", picture[pos:pos + 8])
        body = picture[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour = struct.unpack(">IIBB", body[:10])
            assert depth == 8 and colour in (2, 6), "an 8-bit RGB(A) picture"
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    step = 3 if colour == 2 else 4
    raw, stride = zlib.decompress(idat), width * step
    previous, total = bytearray(stride), 0.0
    for y in range(height):
        kind, row = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            left = row[i - step] if i >= step else 0
            up, corner = previous[i], previous[i - step] if i >= step else 0
            if kind == 1:
                row[i] = (row[i] + left) & 255
            elif kind == 2:
                row[i] = (row[i] + up) & 255
            elif kind == 3:
                row[i] = (row[i] + (left + up) // 2) & 255
            elif kind == 4:
                p = left + up - corner
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
                row[i] = (row[i] + (left if pa <= pb and pa <= pc else up if pb <= pc else corner)) & 255
        total += sum(0.2126 * row[i] + 0.7152 * row[i + 1] + 0.0722 * row[i + 2] for i in range(0, stride, step))
        previous = row
    return total / (255.0 * width * height)


class Accessibility(ShellCase):
    def setUp(self):
        if not os.path.exists(AXE):
            self.skipTest("axe-core is not installed in ui/node_modules (npm ci in ui/)")
        super().setUp()
        self.service = Service("--seed", "demo")
        self.addCleanup(self.service.stop)
        shutil.rmtree(SHOTS, ignore_errors=True)
        with open(AXE) as f:
            self.axe = f.read()

    def check(self, b, theme, screen, failures):
        """Runs axe on what the window shows now; what it finds is added to `failures`."""
        if not b.script("return typeof axe !== 'undefined';"):
            b.script(self.axe)
        found = b.session("POST", "/execute/async", {"script": RUN, "args": []})
        self.assertNotIn("error", found if isinstance(found, dict) else {}, found)
        b.screenshot(os.path.join(SHOTS, "%s-%s.png" % (screen, theme)))
        for v in found:
            if v["impact"] in ("serious", "critical") or v["id"] in STRUCTURE:
                failures.append("%s, %s: %s (%s) %s\n    %s" % (
                    screen, theme, v["id"], v["impact"], v["help"], "\n    ".join(v["nodes"])))

    def escape(self, b, dialog):
        focused = b.script("return document.activeElement;")
        b.type(element=focused[ELEMENT], value=ESCAPE, clear=False)
        b.gone("[data-test=%s]" % dialog)

    def screens(self, theme, failures):
        data_dir = os.path.join(self.tmp, theme)
        env = dict(os.environ, PELNIX_DATA_DIR=data_dir, XDG_CONFIG_HOME=os.path.join(self.tmp, "config-" + theme),
                   GTK_THEME="Adwaita:dark" if theme == "dark" else "Adwaita")
        b = Browser(PELNIX, env)
        self.addCleanup(b.close)
        b.find("[data-test=sign-in]", what="the page (is ui/dist built? scripts/test builds it)")
        dark = b.script("return matchMedia('(prefers-color-scheme: dark)').matches;")
        self.assertEqual(dark, theme == "dark", "the page's colour scheme")
        self.check(b, theme, "sign-in", failures)

        b.type("[data-test=sign-in-server]", self.service.url)
        b.type("[data-test=sign-in-handle]", "alice")
        b.type_secret("[data-test=sign-in-password]", "pelnix-alice", enter=True)
        b.click("[data-test=conversation-row]", text="Bobby")
        b.find("[data-test=message]")
        self.check(b, theme, "chat", failures)

        for i in range(6):
            b.script(PASTE, base64.b64encode(png(24, 16, (40 * i, 90, 160))).decode(), "leaf-%d.png" % i)
            b.click("[data-test=paste-send]")
            b.gone("[data-test=paste-preview]")
        # The smallest window, so that the panel's finished transfers do not all fit in it.
        b.session("POST", "/window/rect", {"width": 480, "height": 550})
        b.click("[data-test=back]")
        b.click("[data-test=transfers]")
        b.find("[data-test=transfers-dialog]")
        self.wait_all_finished(b, 6)
        self.check(b, theme, "transfers", failures)
        self.escape(b, "transfers-dialog")
        b.session("POST", "/window/rect", {"width": 1100, "height": 760})

        for button, dialog, ready, screen in (
            ("people", "people-dialog", "[data-test=people-dialog] input", "people"),
            ("settings", "settings-dialog", "[data-test=ai-card-open_ai]", "settings"),
            ("private-chat", "private-dialog", "[data-test=nearby-status]", "private-nearby"),
            ("private-join", "private-dialog", "[data-test=join-text]", "private-join"),
        ):
            b.click("[data-test=%s]" % button)
            b.find(ready)
            self.check(b, theme, screen, failures)
            if screen == "settings" and theme == "dark":
                # An unchosen close action is drawn in the dark theme's colours, not as the
                # engine's bright circle.
                radio = b.find("[data-test=close-exit]")
                self.assertFalse(b.script("return arguments[0].checked;", {ELEMENT: radio}))
                shot = base64.b64decode(b.session("GET", "/element/%s/screenshot" % radio))
                if brightness(shot) >= 0.4:
                    failures.append("settings, dark: an unchosen radio button of brightness %.2f" % brightness(shot))
            self.escape(b, dialog)
        b.close()

    def wait_all_finished(self, b, count):
        wait_until(lambda: b.script(
            "const rows = [...document.querySelectorAll('[data-test=transfer]')];"
            "return rows.length >= arguments[0] && rows.every((r) => r.dataset.status === 'complete');", count),
            "every upload to finish")

    def test_no_serious_violation_on_any_screen_in_either_theme(self):
        failures = []
        for theme in ("light", "dark"):
            self.screens(theme, failures)
        self.assertEqual(failures, [], "axe-core found:\n" + "\n".join(failures))


if __name__ == "__main__":
    unittest.main()
