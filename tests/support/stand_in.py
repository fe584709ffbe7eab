"""The stand-in chat service (tools/fake-service) as a child process of a Python suite, on a free
loopback port."""

import os
import subprocess
import sys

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
