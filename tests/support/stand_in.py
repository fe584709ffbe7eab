"""The stand-in chat service (tools/fake-service) as a child process of a Python suite, on a free
loopback port."""

import json
import os
import subprocess
import sys
import urllib.request

from processes import stop_process

SERVE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "fake-service",
                     "serve.py")


class Service:
    def __init__(self, *args):
        """`args` go to the service as they are, such as "--seed", "demo"."""
        self.proc = subprocess.Popen(
            [sys.executable, "-B", SERVE, "--host", "127.0.0.1", "--port", "0", *args],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        line = self.proc.stdout.readline().strip()
        assert line.startswith("listening on "), line
        self.url = line[len("listening on "):]

    def stop(self):
        stop_process(self.proc)

    def control(self, method, path, body=None):
        """A test control's answer (the service runs with "--test-controls"), None when empty."""
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.url.rstrip("/") + path, data=data, method=method,
                                     headers={"content-type": "application/json"})
        with urllib.request.urlopen(req, timeout=30) as answer:
            text = answer.read()
        return json.loads(text) if text else None

    def requests(self, since=0, method=None):
        """The request log from index `since` on (of `method` only, if given): {"requests": [...],
        "next": index}."""
        return self.control("GET", "/_test/requests?since=%d%s" % (since, "&method=" + method if method else ""))

    def bearer_token(self, since=0):
        """The token of the first request logged from `since` on that carried one, or None."""
        for request in self.requests(since)["requests"]:
            for name, value in request["headers"]:
                if name.lower() == "authorization" and value.startswith("Bearer "):
                    return value[len("Bearer "):]
        return None
