#!/usr/bin/env python3
"""Pictures of the page on its in-memory back end (the harness), for review.

Builds dist-harness/, starts Xvfb and WebKitGTK's MiniBrowser under WebKitWebDriver (the client
of tests/shell), opens the harness with the query options of each picture at its window size,
and writes PNG files into the folder given (default: build/test/screenshots/page at the root).

    python3 ui/tools/screenshots.py [OUTPUT_DIR]
"""

import base64
import json
import os
import subprocess
import sys
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
UI = os.path.dirname(HERE)
ROOT = os.path.dirname(UI)
os.environ.setdefault("PELNIX_WEBDRIVER", "/usr/bin/WebKitWebDriver")
# The shell tests' helpers read these at import; nothing here uses them.
os.environ.setdefault("PELNIX_TEST_APP", "")
os.environ.setdefault("PELNIX_X11_TOOL", "")
os.environ.setdefault("PELNIX_APP_ID", "")
os.environ.setdefault("PELNIX_ICON", "")
sys.path.insert(0, os.path.join(ROOT, "tests", "shell"))
from harness import wait_until  # noqa: E402
from webdriver import ELEMENT, Browser  # noqa: E402

MINIBROWSER = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser"

# name, query, the page's size in CSS pixels, what must be shown first, the colour scheme
SHOTS = [
    ("private-room", "?private=room", (1190, 790), "[data-test=private-message]", "light"),
    ("private-room-dark", "?private=room", (1190, 790), "[data-test=private-message]", "dark"),
    ("private-room-480", "?private=room", (480, 640), "[data-test=private-message]", "light"),
    ("private-start", "?open=0&dialog=none", (1190, 790), "[data-test=conversation]", "light"),
    ("nearby", "?dialog=nearby", (1190, 790), "[data-test=nearby-device]", "light"),
    ("qr-code", "?private=qr", (1190, 790), "[data-test=qr-image]", "light"),
    ("join-by-qr", "?dialog=join", (1190, 790), "[data-test=join]", "light"),
    ("invitation-main", "?private=invite&open=1", (1190, 790), "[data-test=invitation]", "light"),
    ("invitation-window", "?label=private-invitation", (336, 208), "[data-test=invitation]", "light"),
    ("invitation-window-dark", "?label=private-invitation", (336, 208), "[data-test=invitation]", "dark"),
    ("invitation-window-tall", "?label=private-invitation&tall", (336, 276), "[data-test=invitation-others]", "light"),
]


# A window narrower than the browser's own smallest is shown in a frame of its exact size.
FRAME = """<!doctype html><meta charset="utf-8"><style>html,body{margin:0;background:#888}iframe{border:0;display:block}</style>
<iframe id="shot"></iframe><script>
const q = new URLSearchParams(location.search), f = document.getElementById("shot");
f.width = q.get("w"); f.height = q.get("h"); f.src = "index.html" + q.get("q");
</script>"""


def fit(b, width, height):
    """Sizes the window so that the page itself is width by height CSS pixels."""
    b.session("POST", "/window/rect", {"width": width, "height": height})
    for _ in range(5):
        inner = b.script("return [window.innerWidth, window.innerHeight];")
        dw, dh = width - inner[0], height - inner[1]
        if dw == 0 and dh == 0:
            return
        rect = b.session("GET", "/window/rect")
        outer = (rect["width"] + dw, rect["height"] + dh)
        # The window is never smaller than its page: a smaller size comes from a measurement
        # taken before the last change was applied (seen on two busy processors), so that
        # change is asked for again instead.
        if outer[0] < width or outer[1] < height:
            outer = (width, height)
        b.session("POST", "/window/rect", {"width": outer[0], "height": outer[1]})
        time.sleep(0.3)


PASTE = """
const [data, done] = [arguments[0], arguments[arguments.length - 1]];
const bytes = Uint8Array.from(atob(data), (c) => c.charCodeAt(0));
const file = new File([bytes], "screenshot.png", { type: "image/png" });
const transfer = new DataTransfer();
transfer.items.add(file);
document.querySelector("[data-test=join]").dispatchEvent(
  new ClipboardEvent("paste", { clipboardData: transfer, bubbles: true, cancelable: true }));
done(null);
"""


def read_back(b, path):
    """Pastes the QR picture just taken into the join panel: the page must read the room's code from it."""
    room = b.script("return document.querySelector('[data-test=private-room]').dataset.room;")
    with open(path, "rb") as f:
        data = base64.b64encode(f.read()).decode()
    b.session("POST", "/url", {"url": "file://%s/dist-harness/index.html?dialog=join" % UI})
    b.find("[data-test=join]")
    # A paste that comes before the panel listens for it is lost, which on two busy processors
    # happened; the picture is pasted again then, three times at most.
    for attempt in range(3):
        b.session("POST", "/execute/async", {"script": PASTE, "args": [data]})
        try:
            text = wait_until(lambda: b.script("return document.querySelector('[data-test=join-text]').value;"),
                              "the code read from the picture", limit=10)
            break
        except AssertionError:
            if attempt == 2:
                raise
    code = json.loads(text)
    if code.get("room") != room:
        raise SystemExit("the picture held another code: %s" % text)
    print("read back from the picture: room %s" % room)


def main():
    out = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "test", "screenshots", "page"))
    subprocess.run(["npm", "run", "--silent", "harness"], cwd=UI, check=True)
    with open(os.path.join(UI, "dist-harness", "frame.html"), "w") as f:
        f.write(FRAME)
    # Xvfb picks a free display itself and writes its number once it is ready: two servers
    # started at once never take the same one.
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", "1", "-screen", "0", "1600x1000x24", "-nolisten", "tcp"],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        line = xvfb.stdout.readline().strip()
        if not line:
            raise SystemExit("Xvfb did not start (%s)" % xvfb.wait(30))
        display = int(line)
        for scheme in ("light", "dark"):
            shots = [s for s in SHOTS if s[4] == scheme]
            env = dict(os.environ, DISPLAY=":%d" % display, WEBKIT_DISABLE_COMPOSITING_MODE="1",
                       NO_AT_BRIDGE="1", GTK_A11Y="none", GTK_THEME="Adwaita:dark" if scheme == "dark" else "Adwaita")
            b = Browser(MINIBROWSER, env)
            try:
                for name, query, (width, height), ready, _ in shots:
                    if width < 480:
                        fit(b, 640, 480)
                        b.session("POST", "/url", {"url": "file://%s/dist-harness/frame.html?%s" % (
                            UI, urllib.parse.urlencode({"q": query, "w": width, "h": height}))})
                        frame = b.find("#shot")
                        b.session("POST", "/frame", {"id": {ELEMENT: frame}})
                        b.find(ready)
                        b.session("POST", "/frame/parent", {})
                        time.sleep(0.6)
                        b.screenshot(os.path.join(out, name + ".png"))  # lets the page present a frame
                        data = b.session("GET", "/element/%s/screenshot" % frame)
                        path = os.path.join(out, name + ".png")
                        with open(path, "wb") as f:
                            f.write(base64.b64decode(data))
                        print(path)
                        continue
                    # Sized first: the page starts at the width it is shown at.
                    fit(b, width, height)
                    b.session("POST", "/url", {"url": "file://%s/dist-harness/index.html%s" % (UI, query)})
                    fit(b, width, height)
                    b.find(ready)
                    if name == "private-start":
                        b.click("[data-test=private-start]")
                        b.find("[data-test=private-start-dialog]")
                    time.sleep(0.6)
                    path = b.screenshot(os.path.join(out, name + ".png"))
                    print(path)
                    if name == "qr-code":
                        read_back(b, path)
            finally:
                b.close()
    finally:
        xvfb.terminate()
        xvfb.wait()


if __name__ == "__main__":
    main()
