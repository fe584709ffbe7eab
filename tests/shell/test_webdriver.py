"""The application driven by WebKitWebDriver: a click in the page and the back end's answer."""

import json
import os
import socket
import subprocess
import unittest
import urllib.error
import urllib.request

from harness import APP, LIMIT, ShellCase, wait_until

DRIVER = os.environ["PELNIX_WEBDRIVER"]
ELEMENT = "element-6066-11e4-a52e-4f735466cecf"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class WebDriver:
    def __init__(self, port):
        self.base = "http://127.0.0.1:%d" % port

    def request(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=LIMIT) as response:
                return json.loads(response.read())["value"]
        except urllib.error.HTTPError as error:
            raise AssertionError("%s %s: %s" % (method, path, error.read().decode()))


class DrivenByWebDriver(ShellCase):
    def test_a_click_in_the_page_gets_the_back_ends_answer(self):
        port = free_port()
        environment = dict(os.environ, PELNIX_DATA_DIR=self.data_dir)
        driver = subprocess.Popen([DRIVER, "--port=%d" % port], env=environment,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(driver.wait)
        self.addCleanup(driver.terminate)

        client = WebDriver(port)
        wait_until(lambda: self._ready(client), "the driver to listen")
        session = client.request("POST", "/session", {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": APP, "args": ["--automation"]}}}})
        sid = session["sessionId"]
        self.addCleanup(self._end, client, sid)

        self.assertEqual(client.request("GET", "/session/%s/url" % sid),
                         "pelnix://localhost/index.html")
        button = client.request("POST", "/session/%s/element" % sid,
                                {"using": "css selector", "value": "[data-test=ping]"})
        client.request("POST", "/session/%s/element/%s/click" % (sid, button[ELEMENT]), {})
        answer = client.request("POST", "/session/%s/element" % sid,
                                {"using": "css selector", "value": "[data-test=answer]"})
        text = wait_until(lambda: client.request(
            "GET", "/session/%s/element/%s/text" % (sid, answer[ELEMENT])), "the answer")
        self.assertEqual(json.loads(text), {"ok": "pong"})

    @staticmethod
    def _end(client, sid):
        # The page never closes its window on the driver's request (the main window's close is
        # the application's own); ending the session then stops the application anyway.
        try:
            client.request("DELETE", "/session/" + sid)
        except AssertionError:
            pass

    @staticmethod
    def _ready(client):
        try:
            return client.request("GET", "/status")["ready"]
        except (OSError, AssertionError):
            return False


if __name__ == "__main__":
    unittest.main()
