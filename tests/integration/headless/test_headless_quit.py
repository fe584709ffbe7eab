"""The application's end under the sanitizers: pelnix-headless quits at random moments while a
sign-in, the first sync of a long history (its pages written into the history), an upload and
calls are under way, by each way a process is asked to end (the end of input, the close script
with the close action "exit", SIGTERM), and must end with 0 and no sanitizer report every time.

PELNIX_QUIT_CYCLES sets the number of quits (a few dozen unless set)."""

import json
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_headless import HEADLESS, Service  # noqa: E402
from test_headless_chat import Client  # noqa: E402
from test_headless_transfers import control, stage_upload  # noqa: E402

CYCLES = int(os.environ.get("PELNIX_QUIT_CYCLES", "30"))
REPORTS = ("Sanitizer", "runtime error:", "ERROR: ", "terminate called")


def handles_sigterm(pid):
    """Whether the process has SIGTERM blocked on its main thread: from then on it is the
    driver's to handle (a signal that comes before the program runs ends any program)."""
    try:
        with open("/proc/%d/status" % pid) as status:
            for line in status:
                if line.startswith("SigBlk:"):
                    return int(line.split()[1], 16) & (1 << (signal.SIGTERM - 1)) != 0
    except FileNotFoundError:
        pass
    return False


class HeadlessQuit(unittest.TestCase):
    def setUp(self):
        self.service = Service("--test-controls", "--seed", "demo")
        self.home = tempfile.mkdtemp(prefix="pelnix-quit-home-")
        os.environ["XDG_CONFIG_HOME"] = self.home
        os.environ["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=/nonexistent/pelnix-test-bus"
        self.template = tempfile.mkdtemp(prefix="pelnix-quit-template-")
        self.addCleanup(shutil.rmtree, self.template, True)
        self.addCleanup(shutil.rmtree, self.home, True)
        self.addCleanup(self.service.stop)

        # A profile that knows nothing of the history yet, its close action "exit", and a
        # conversation for the upload; the long history comes after it.
        alice = Client(self.template)
        alice.ok("login", server=self.service.url, handle="alice", password="pelnix-alice", register=False)
        alice.ok("set_close_action", action="exit")
        bob = alice.ok("find_user", handle="bob")
        self.conversation = alice.ok("create_conversation", request={"kind": "direct", "contact_id": bob["id"]})
        alice.close()
        control(self.service, "POST", "/_test/bulk", {"messages": [
            {"conversation": self.conversation, "sender": "bob" if i % 2 else "alice",
             "created_at": 1_700_000_000_000 + i, "text": "message %d %s" % (i, "x" * 200)}
            for i in range(1500)]})
        # Every chunk of an upload is answered late, so that one is always under way.
        control(self.service, "POST", "/_test/faults",
                {"path_prefix": "/v1/files/", "method": "PUT", "kind": "pass", "delay_ms": 300, "times": -1})

    def cycle(self, number, way, after_ms):
        data = tempfile.mkdtemp(prefix="pelnix-quit-data-")
        try:
            os.rmdir(data)
            shutil.copytree(self.template, data)
            upload = stage_upload(data, self.conversation, os.urandom(3 << 20))["id"]
            with tempfile.TemporaryFile() as errors:
                proc = subprocess.Popen([HEADLESS], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                        stderr=errors, env=dict(os.environ, PELNIX_DATA_DIR=data), text=True)
                lines = [{"command": "login", "args": {"server": self.service.url, "handle": "alice",
                                                        "password": "pelnix-alice", "register": False}},
                         {"command": "resume_transfer", "args": {"id": upload, "direction": "upload"}},
                         {"command": "sync", "args": {}},
                         {"command": "send_message", "args": {"conversation": self.conversation,
                                                              "message": {"text": "hello %d" % number,
                                                                          "nonce": str(uuid.uuid4())}}},
                         {"command": "sync", "args": {}},
                         {"command": "messages", "args": {"conversation": self.conversation}},
                         {"command": "transfers", "args": {}}]
                started = time.monotonic()
                if way == "SIGTERM":
                    until = started + 20
                    while not handles_sigterm(proc.pid) and proc.poll() is None and time.monotonic() < until:
                        time.sleep(0.001)
                    started = time.monotonic()
                try:
                    for i, line in enumerate(lines):
                        proc.stdin.write(json.dumps(dict(line, id=i + 1)) + "\n")
                    proc.stdin.flush()
                    time.sleep(max(0.0, started + after_ms / 1000 - time.monotonic()))
                    if way == "end of input":
                        proc.stdin.close()
                    elif way == "close":
                        proc.stdin.write(json.dumps({"id": 99, "script": "close"}) + "\n")
                        proc.stdin.flush()
                    else:
                        proc.send_signal(signal.SIGTERM)
                except BrokenPipeError:
                    pass
                try:
                    code = proc.wait(120)
                finally:
                    if proc.poll() is None:
                        proc.kill()
                        proc.wait()
                    try:
                        proc.stdin.close()
                    except BrokenPipeError:
                        pass
                errors.seek(0)
                text = errors.read().decode(errors="replace")
            what = "quit %d (%s, %d ms after the start)" % (number, way, after_ms)
            found = [text.find(r) for r in REPORTS if r in text]
            self.assertFalse(found, "%s:\n%s" % (what, text[min(found or [0]):][:4000]))
            self.assertEqual(code, 0, "%s:\n%s" % (what, text[-4000:]))
        finally:
            shutil.rmtree(data, ignore_errors=True)

    def test_quitting_at_any_moment_ends_cleanly(self):
        ways = ("end of input", "close", "SIGTERM")
        seed = int(os.environ.get("PELNIX_QUIT_SEED", str(random.randrange(1 << 30))))
        rng = random.Random(seed)
        for number in range(CYCLES):
            # Most of them in the start's first 150 ms, where the races were; the rest later.
            after_ms = rng.randrange(0, 150) if rng.random() < 0.6 else rng.randrange(150, 2500)
            with self.subTest(quit=number, seed=seed):
                self.cycle(number, ways[number % len(ways)], after_ms)


if __name__ == "__main__":
    unittest.main()
