"""Runs the shell test application on the test display and watches what it reports.

The application (tests/shell/shell_test_app.cpp) writes one JSON object per line on stdout:
{"call": ...} for every command the back end receives (the test page's "report" calls among
them), {"host": ...} for what the shell asked of the application state, {"media": ...} for media
requests and {"exit": code} at the end. Lines written to its stdin become page events.

Waits are event driven: every wait ends as soon as the awaited line arrives, and the limits are
generous so that a loaded machine only makes a test slower, never wrong.
"""

import hashlib
import json
import os
import pathlib
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from processes import stop_process  # noqa: E402
from stand_in import Service  # noqa: E402

APP = os.environ["PELNIX_TEST_APP"]
X11_TOOL = os.environ["PELNIX_X11_TOOL"]
# The application's id, the WM_CLASS class of its windows and its desktop entry's StartupWMClass,
# and the icon the build drew at 128 pixels: the one installed, and the windows' and the tray's.
APP_ID = os.environ["PELNIX_APP_ID"]
ICON = os.environ["PELNIX_ICON"]
LIMIT = 60.0  # seconds; only reached when something is broken


# For an inline picture's canvas (WebDriver's element argument): once it is drawn, its size in
# pixels, its size on screen and the pixel at its centre; null before. (A canvas drawn from a
# bitmap has no context of its own to read, so it is copied into one that has.)
DRAWN_PICTURE = """
    const c = arguments[0];
    if (!c.width || !c.height) return null;
    const copy = document.createElement("canvas");
    copy.width = c.width;
    copy.height = c.height;
    const g = copy.getContext("2d");
    g.drawImage(c, 0, 0);
    const p = g.getImageData(c.width >> 1, c.height >> 1, 1, 1).data;
    return p[3] ? {size: [c.width, c.height], shown: [c.clientWidth, c.clientHeight], pixel: [p[0], p[1], p[2]]} : null;
"""


def window_class(path):
    canonical = os.path.realpath(path)
    return "Pelnix.Main." + hashlib.sha256(canonical.encode()).hexdigest()


def x11(*args, check=True):
    result = subprocess.run([X11_TOOL, *args], capture_output=True, text=True, timeout=LIMIT)
    if check and result.returncode != 0:
        raise AssertionError("x11_tool %s failed (%d): %s" % (args, result.returncode, result.stderr))
    return result


def wait_until(predicate, what, limit=LIMIT, app=None):
    """Polls `predicate` (state outside our processes, such as the X server's) until it holds;
    gives up early when `app` has ended."""
    deadline = time.monotonic() + limit
    while True:
        value = predicate()
        if value:
            return value
        if app is not None and app.process.poll() is not None:
            raise AssertionError("the application ended (%d) while waiting for %s; stderr: %s" % (
                app.process.returncode, what, "".join(app.stderr[-30:])))
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.02)


def wait_until_or_none(predicate, limit):
    """What `wait_until` would give within `limit`, or None when it would time out."""
    try:
        return wait_until(predicate, "", limit=limit)
    except AssertionError:
        return None


def wait_for_line(lines, new, predicate, start, limit, ended, failure):
    """The first of `lines` from index `start` on that satisfies `predicate`, waiting on the
    condition `new` (notified as lines are appended) up to `limit` seconds, or until `ended()`
    says no more will come; then AssertionError with `failure()`."""
    deadline = time.monotonic() + limit
    with new:
        index = start
        while True:
            while index < len(lines):
                if predicate(lines[index]):
                    return lines[index]
                index += 1
            remaining = deadline - time.monotonic()
            if remaining <= 0 or (ended() and index >= len(lines)):
                raise AssertionError(failure())
            new.wait(min(remaining, 0.5))


class App:
    def __init__(self, data_dir, env=None, args=()):
        environment = dict(os.environ)
        environment["PELNIX_DATA_DIR"] = data_dir
        environment.update(env or {})
        self.process = subprocess.Popen(
            [APP, *args], env=environment, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, text=True, bufsize=1)
        self.lines = []
        self._new = threading.Condition()
        self.stderr = []
        threading.Thread(target=self._read_stdout, daemon=True).start()
        threading.Thread(target=self._read_stderr, daemon=True).start()

    def _read_stdout(self):
        for line in self.process.stdout:
            try:
                value = json.loads(line)
            except ValueError:
                continue
            with self._new:
                self.lines.append(value)
                self._new.notify_all()

    def _read_stderr(self):
        for line in self.process.stderr:
            self.stderr.append(line)

    def wait_for(self, predicate, what, limit=LIMIT, start=0):
        """The first line from index `start` on that satisfies `predicate`."""
        return wait_for_line(self.lines, self._new, predicate, start, limit,
                             lambda: self.process.poll() is not None,
                             lambda: "%s: no line for %s; stderr: %s" % (APP, what, "".join(self.stderr[-20:])))

    def report(self, what, limit=LIMIT, start=0):
        """The args of the page's next report(`what`)."""
        line = self.wait_for(
            lambda l: l.get("call") == "report" and l["args"].get("what") == what,
            "report " + what, limit, start)
        return line["args"]

    def mark(self):
        with self._new:
            return len(self.lines)

    def emit(self, event, payload, window="*"):
        self.process.stdin.write("emit %s %s %s\n" % (window, event, json.dumps(payload)))
        self.process.stdin.flush()

    def action(self, do, window="*", **fields):
        self.emit("test-action", dict(fields, do=do), window)

    def invoke(self, name, args=None, window="main"):
        """Has the page call the command `name`; its outcome: {"ok": ...} or {"error": ...}."""
        mark = self.mark()
        self.action("invoke", window=window, name=name, args=args or {})
        return self.report("invoked", start=mark)["result"]

    def wait_loaded(self, window="main"):
        return self.wait_for(
            lambda l: l.get("call") == "report" and l["args"].get("what") == "loaded"
            and l["window"] == window, "the page in " + window)["args"]

    def wait_exit(self, limit=LIMIT):
        return self.process.wait(timeout=limit)

    def stop(self):
        stop_process(self.process)


class ShellCase(unittest.TestCase):
    """A case with a fresh data directory and apps that are stopped when it ends."""

    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory(prefix="pelnix-shell-")
        self.tmp = self._tmp.name
        self.data_dir = os.path.join(self.tmp, "data")
        self.addCleanup(self._tmp.cleanup)

    def serve(self, *args):
        """The stand-in service started with `args` for this case (`self.service`), and a
        configuration folder of the case's own (`self.config_home`), where the saved sign-in is
        sealed under a key of the test, never a real keyring."""
        self.service = Service(*args)
        self.addCleanup(self.service.stop)
        self.config_home = os.path.join(self.tmp, "config")
        os.makedirs(self.config_home)
        return self.service

    def start(self, data_dir=None, **kwargs):
        app = App(data_dir or self.data_dir, **kwargs)
        self.addCleanup(app.stop)
        return app

    def own_bus_name(self, name):
        """Owns `name` on the session bus (a service that is there and answers nothing) until the
        returned function is called or the case ends."""
        owner = subprocess.Popen([X11_TOOL, "own-name", name], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.assertEqual(owner.stdout.readline().strip(), "ready", "owning " + name)

        def release():
            if owner.poll() is None:
                owner.stdin.close()
                owner.wait(timeout=LIMIT)
            owner.stdout.close()
        self.addCleanup(release)
        return release

    def main_info(self, data_dir=None):
        """(viewable, x, y, width, height) of the main window."""
        out = x11("info", window_class(data_dir or self.data_dir)).stdout.split()
        return (out[0] == "viewable",) + tuple(int(v) for v in out[1:])

    def wait_viewable(self, app, viewable=True, data_dir=None):
        cls = window_class(data_dir or self.data_dir)
        wait_until(lambda: (lambda r: r.returncode == 0 and r.stdout.startswith(
            "viewable" if viewable else "unmapped"))(x11("info", cls, check=False)),
            "the main window to be " + ("shown" if viewable else "hidden"), app=app)


class Opener:
    """A stub browser and file opener: a desktop entry of the test's own, the default for web and
    mail links, files and folders in the application's environment (`env`). The desktop's way of
    opening a URI starts it, and it writes down each URI it was handed (`opened`)."""

    TYPES = ("x-scheme-handler/http", "x-scheme-handler/https", "x-scheme-handler/mailto",
             "application/octet-stream", "text/plain", "inode/directory")

    def __init__(self, root, config_home):
        self.log = os.path.join(root, "opened.txt")
        data_home = os.path.join(root, "share")
        applications = os.path.join(data_home, "applications")
        os.makedirs(applications, exist_ok=True)
        os.makedirs(config_home, exist_ok=True)
        script = os.path.join(root, "opener")
        with open(script, "w") as f:
            f.write('#!/bin/sh\nfor uri in "$@"; do printf "%%s\\n" "$uri" >> "%s"; done\n' % self.log)
        os.chmod(script, 0o755)
        with open(os.path.join(applications, "pelnix-test-opener.desktop"), "w") as f:
            f.write("[Desktop Entry]\nType=Application\nName=Test opener\nNoDisplay=true\n"
                    "Exec=%s %%u\nMimeType=%s;\n" % (script, ";".join(self.TYPES)))
        with open(os.path.join(config_home, "mimeapps.list"), "w") as f:
            f.write("[Default Applications]\n")
            f.writelines("%s=pelnix-test-opener.desktop\n" % t for t in self.TYPES)
        self.env = {"XDG_DATA_HOME": data_home, "XDG_CONFIG_HOME": config_home}

    def opened(self):
        """The URIs handed over, in order; a local file handed as its path counts as its URI."""
        try:
            with open(self.log) as f:
                lines = f.read().splitlines()
        except FileNotFoundError:
            return []
        return [pathlib.Path(line).as_uri() if line.startswith("/") else line for line in lines]


class BusService:
    """A service of x11_tool's on the test's session bus ("notifications", "file-manager",
    "screensaver ACTIVE") that writes down what it was asked, one line each (JSON where it can),
    until `stop`; `send` writes a line to it."""

    def __init__(self, *args):
        self.process = subprocess.Popen([X11_TOOL, *args], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True, bufsize=1)
        if self.process.stdout.readline().strip() != "ready":
            raise AssertionError("x11_tool %s did not start" % (args,))
        self.lines = []
        self._new = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            try:
                value = json.loads(line)
            except ValueError:
                value = line.strip()
            with self._new:
                self.lines.append(value)
                self._new.notify_all()

    def mark(self):
        with self._new:
            return len(self.lines)

    def wait_for(self, predicate, what, start=0, limit=LIMIT):
        return wait_for_line(self.lines, self._new, predicate, start, limit, lambda: False,
                             lambda: "timed out waiting for %s; had %s" % (what, self.lines[start:]))

    def since(self, start):
        with self._new:
            return list(self.lines[start:])

    def send(self, line):
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()

    def stop(self):
        if self.process.poll() is None:
            self.process.stdin.close()
            self.process.wait(timeout=LIMIT)
        self.process.stdout.close()
