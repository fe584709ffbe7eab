"""A small WebDriver client (standard library only) for the application under WebKitWebDriver.

One `Browser` is one WebKitWebDriver process with one session: the driver starts the application
itself, with `--automation`, in the environment given here (the data directory among it).
"""

import base64
import json
import os
import signal
import socket
import subprocess
import sys
import urllib.error
import urllib.request

from harness import LIMIT, wait_until, window_class, x11
from processes import stop_process

DRIVER = os.environ["PELNIX_WEBDRIVER"]
ELEMENT = "element-6066-11e4-a52e-4f735466cecf"
ENTER = "\ue007"


class WebDriverError(AssertionError):
    def __init__(self, method, path, status, value):
        self.error = value.get("error") if isinstance(value, dict) else None
        super().__init__("%s %s: %s %s" % (method, path, status, value))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Browser:
    def __init__(self, binary, env, args=(), launch=None, reach=None, x11_tool=x11):
        """`launch` rewrites the driver's command line (to run it in another network namespace,
        whose loopback port `reach` makes reachable from here); the driver replaces the process
        it is given, so that its child is still the application. `x11_tool` runs the X tool on
        the application's display (harness.x11)."""
        port = free_port()
        self.base = "http://127.0.0.1:%d" % (reach(port) if reach else port)
        command = [DRIVER, "--port=%d" % port]
        self.driver = subprocess.Popen(launch(command) if launch else command, env=env,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.sid = None
        self.app_pid = None
        # The application's main window is told by its data directory (type_secret).
        self.data_dir = env.get("PELNIX_DATA_DIR")
        self.x11 = x11_tool
        try:
            wait_until(self._ready, "the driver to listen")
            # The new session starts the whole application: on a loaded two-processor machine
            # that alone has taken more than the usual bound.
            session = self.request("POST", "/session", {"capabilities": {"alwaysMatch": {
                "webkitgtk:browserOptions": {"binary": binary, "args": ["--automation", *args]}}}},
                                   timeout=2 * LIMIT)
            self.sid = session["sessionId"]
            # The application the driver started: the one child it has.
            children = "/proc/%d/task/%d/children" % (self.driver.pid, self.driver.pid)
            with open(children) as f:
                self.app_pid = int(f.read().split()[0])
        except BaseException:
            self.close()
            raise

    # --- the protocol -------------------------------------------------------------------------

    def request(self, method, path, body=None, timeout=LIMIT):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as response:
                return json.loads(response.read())["value"]
        except urllib.error.HTTPError as error:
            text = error.read().decode()
            try:
                value = json.loads(text)["value"]
            except (ValueError, KeyError):
                value = text
            raise WebDriverError(method, path, error.code, value) from None

    def session(self, method, path, body=None):
        return self.request(method, "/session/%s%s" % (self.sid, path), body)

    def _ready(self):
        if self.driver.poll() is not None:
            raise AssertionError("WebKitWebDriver ended (%d)" % self.driver.returncode)
        try:
            return self.request("GET", "/status")["ready"]
        except (OSError, AssertionError):
            return False

    def app_running(self):
        if self.app_pid is None:
            return False
        try:
            with open("/proc/%d/stat" % self.app_pid) as f:
                # The state follows the command name in parentheses; Z is an unreaped child.
                return f.read().rsplit(")", 1)[1].split()[0] != "Z"
        except (FileNotFoundError, ProcessLookupError):
            return False

    def wait_app_exit(self):
        wait_until(lambda: not self.app_running(), "the application to end")

    def close(self):
        """Ends the session, the application and the driver.

        The driver's own end of a session closes the page's windows, which the application
        refuses for its main window (closing it is the application's decision), so an application
        still running then is stopped here."""
        if self.sid is not None:
            try:
                self.request("DELETE", "/session/" + self.sid)
            except (OSError, AssertionError):
                pass
            self.sid = None
        try:
            if self.app_running():
                os.kill(self.app_pid, signal.SIGTERM)
                try:
                    wait_until(lambda: not self.app_running(), "the application to stop", limit=10)
                except AssertionError:
                    os.kill(self.app_pid, signal.SIGKILL)
        except ProcessLookupError:
            pass  # it ended meanwhile
        stop_process(self.driver)

    # --- the page ---------------------------------------------------------------------------

    def url(self):
        return self.session("GET", "/url")

    def all(self, css, within=None):
        path = "/elements" if within is None else "/element/%s/elements" % within
        # The page may replace a match while the driver makes its handles; the next look sees
        # what replaced it.
        for _ in range(10):
            try:
                found = self.session("POST", path, {"using": "css selector", "value": css})
                return [e[ELEMENT] for e in found]
            except WebDriverError as error:
                if error.error != "stale element reference" or within is not None:
                    raise
        raise AssertionError("%s kept changing under the driver" % css)

    def first(self, css, text=None, within=None):
        """The first element matching `css` now (whose text contains `text`, if given), or None."""
        for element in self.all(css, within):
            try:
                if text is None or text in self.text(element):
                    return element
            except WebDriverError as error:
                if error.error != "stale element reference":
                    raise
        return None

    def find(self, css, text=None, within=None, limit=LIMIT, what=None):
        """Waits for `first` to find an element."""
        return wait_until(lambda: self.first(css, text, within),
                          what or ("%s%s" % (css, "" if text is None else " with " + repr(text))),
                          limit=limit)

    def gone(self, css, text=None, limit=LIMIT):
        wait_until(lambda: self.first(css, text) is None, "%s to go" % css, limit=limit)

    def text(self, element):
        # The element's rendered text. WebKitWebDriver's own text command answered "" for
        # elements that are plainly shown, so the page is asked directly.
        return self.script("return arguments[0].innerText.trim();", {ELEMENT: element})

    def click(self, css=None, element=None, text=None, within=None):
        element = element or self.find(css, text=text, within=within)
        # A button may still be disabled for a moment while the page finishes an earlier action.
        wait_until(lambda: self.session("GET", "/element/%s/enabled" % element), "%s to be enabled" % css)
        # Nor can it be clicked while it is moving or covered, as the page settles after what came
        # before (a panel opening, the list keeping its end in view): the driver refuses then,
        # and the click is made once it can be.
        refused = []
        wait_until(lambda: self._clicked(element, refused), "%s to take a click" % (css or "the element"))
        return element

    def _clicked(self, element, refused):
        try:
            self.session("POST", "/element/%s/click" % element, {})
            return True
        except WebDriverError as error:
            if error.error not in ("element not interactable", "element click intercepted"):
                raise
            if not refused:
                print("the element cannot take a click yet; waiting (%s)" % error, file=sys.stderr)
            refused.append(error)
            return False

    def type(self, css=None, value="", element=None, clear=True):
        element = element or self.find(css)
        if clear:
            self.session("POST", "/element/%s/clear" % element, {})
        self.session("POST", "/element/%s/value" % element, {"text": value})
        return element

    def type_secret(self, css=None, value="", element=None, over=False, enter=False):
        """Types into a password or key field as a person does: a click into it and, once the
        shell takes its keys, the keys through the X server. The shell types such a field itself,
        so the engine (and with it the driver's own typing) never reaches it. `over`: over what
        the field holds (Control+A first); `enter`: Return after it."""
        element = element or self.find(css)
        self.click(element=element)
        wait_until(lambda: self.script("return document.activeElement === arguments[0] && "
                                       "arguments[0].dataset.secretTyping === 'true';", {ELEMENT: element}),
                   "the secret field to take the keys")
        self.x11("keys", window_class(self.data_dir), ("\\a" if over else "") + value)
        wait_until(lambda: self.script("return arguments[0].value.length;", {ELEMENT: element}) == len(value),
                   "the typed secret in its field")
        if enter:
            self.x11("keys", window_class(self.data_dir), "\\n")
        return element

    def script(self, body, *args):
        return self.session("POST", "/execute/sync", {"script": body, "args": list(args)})

    def script_async(self, body, *args):
        """Runs `body`, which calls its last argument with the result."""
        return self.session("POST", "/execute/async", {"script": body, "args": list(args)})

    def screenshot(self, path):
        # WebKitGTK takes the picture after the page's next presentation update, and a page with
        # nothing to draw (without compositing, under Xvfb) has none: the request would wait
        # forever. A few frames of an imperceptible change give it one.
        self.script("""
            const root = document.documentElement;
            let n = 0;
            const t = setInterval(() => {
                root.style.opacity = n % 2 ? "" : "0.9999";
                if (++n >= 40) { clearInterval(t); root.style.opacity = ""; }
            }, 50);""")
        data = base64.b64decode(self.session("GET", "/screenshot"))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as out:
            out.write(data)
        return path
