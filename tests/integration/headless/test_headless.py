"""A newcomer's flow through pelnix-headless against the stand-in service: register, sign out,
restore after a restart, sign in with the password; drops and the close button as scripts."""

import base64
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from stand_in import Service  # noqa: E402,F401 (the chat suite takes it from here too)

HEADLESS = os.environ["PELNIX_HEADLESS"]


def run(data_dir, lines, env_extra=None):
    """Feeds the lines to one headless process and returns its output lines, parsed."""
    env = dict(os.environ, PELNIX_DATA_DIR=data_dir)
    env.update(env_extra or {})
    text = "".join(json.dumps(l) + "\n" for l in lines)
    done = subprocess.run([HEADLESS], input=text, capture_output=True, text=True, env=env, timeout=120)
    if done.returncode != 0:
        raise AssertionError(f"exit {done.returncode}: {done.stderr}")
    return [json.loads(l) for l in done.stdout.splitlines() if l.strip()]


def by_id(out):
    return {o["id"]: o for o in out if "id" in o}


class Headless(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.service = Service()
        cls.home = tempfile.mkdtemp(prefix="pelnix-headless-home-")
        # Secrets at rest go to a key file of this test, never to a real keyring.
        os.environ["XDG_CONFIG_HOME"] = cls.home
        os.environ["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=/nonexistent/pelnix-test-bus"

    @classmethod
    def tearDownClass(cls):
        cls.service.stop()
        shutil.rmtree(cls.home, ignore_errors=True)

    def setUp(self):
        self.data = tempfile.mkdtemp(prefix="pelnix-headless-data-")

    def tearDown(self):
        shutil.rmtree(self.data, ignore_errors=True)

    def test_newcomer_flow(self):
        url = self.service.url
        out = by_id(run(self.data, [
            {"id": 1, "command": "login", "args": {"server": url, "handle": "ivy", "password": "correct horse", "register": True}},
        ]))
        user = out[1]["ok"]["user"]
        self.assertEqual(user["handle"], "ivy")
        self.assertEqual(list(out[1]["ok"].keys()), ["user", "server"])

        # A restart: the page reads the preferences, restores, and signs out.
        out = by_id(run(self.data, [
            {"id": 1, "command": "preferences"},
        ]))
        saved = out[1]["ok"]["saved_account"]
        self.assertEqual(saved["user"]["id"], user["id"])
        out = by_id(run(self.data, [
            {"id": 2, "command": "restore_session", "args": {"accountId": user["id"], "server": saved["server"]}},
        ]))
        self.assertEqual(out[2]["ok"]["user"], user)
        out = by_id(run(self.data, [
            {"id": 3, "command": "restore_session", "args": {"accountId": user["id"], "server": saved["server"]}},
        ]))
        self.assertEqual(out[3]["ok"]["user"], user)  # the saved sign-in survives a restore
        self.assertTrue(os.path.exists(os.path.join(self.data, "saved-session.bin")))
        # Calls run concurrently, as the page's do; a flow that needs an order uses one process a step.
        out = by_id(run(self.data, [{"id": 5, "command": "logout"}]))
        self.assertEqual(out[5], {"id": 5, "ok": None})

        out = by_id(run(self.data, [
            {"id": 6, "command": "restore_session", "args": {"accountId": user["id"], "server": saved["server"]}},
        ]))
        self.assertEqual(out[6]["error"], {"expired": True,
                                           "message": "The saved sign-in is unavailable. Enter your password to sign in."})
        out = by_id(run(self.data, [
            {"id": 7, "command": "login", "args": {"server": url, "handle": "ivy", "password": "correct horse", "register": False}},
        ]))
        self.assertEqual(out[7]["ok"]["user"], user)

    def test_rejections_scripts_and_events(self):
        f = os.path.join(self.data, "one.txt")
        open(f, "w").close()
        out = run(self.data, [
            {"id": 1, "command": "no_such_command"},
            {"id": 2, "command": "set_private_quiet", "args": {"quiet": "yes"}},
            {"id": 3, "script": "drop", "paths": [f]},
            {"id": 4, "script": "drop", "paths": [f, f]},
            {"id": 5, "script": "close"},
            {"id": 6, "command": "set_close_action", "args": {"action": "tray"}},
            {"id": 7, "script": "close"},
            {"id": 8, "command": "check_pasted_image", "raw": base64.b64encode(b"x").decode(), "headers": {}},
        ])
        ids = by_id(out)
        self.assertIsInstance(ids[1]["error"], str)
        self.assertIn("invalid args `quiet` for command `set_private_quiet`", ids[2]["error"])
        for i in (3, 4, 5, 7):
            self.assertEqual(ids[i]["ok"], None)
        events = [o for o in out if "event" in o]
        drop = next(e for e in events if e["event"] == "attachment-drop")
        self.assertEqual(list(drop["payload"].keys()), ["ticket", "name"])
        self.assertEqual(drop["payload"]["name"], "one.txt")
        self.assertIn({"event": "attachment-drop-error", "payload": "Drop one file or folder at a time."}, events)
        # No choice yet: the page is asked; with "tray" it is not asked again.
        self.assertEqual([e for e in events if e["event"] == "choose-close-action"],
                         [{"event": "choose-close-action", "payload": None}])

    def test_one_instance_per_data_directory(self):
        env = dict(os.environ, PELNIX_DATA_DIR=self.data)
        first = subprocess.Popen([HEADLESS], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env, text=True)
        try:
            first.stdin.write(json.dumps({"id": 1, "command": "preferences"}) + "\n")
            first.stdin.flush()
            first.stdout.readline()  # the first instance holds the lock by now
            second = subprocess.run([HEADLESS], input="", capture_output=True, text=True, env=env, timeout=60)
            self.assertEqual(second.returncode, 1)
            self.assertIn("Another Pelnix instance is already using this data directory.", second.stderr)
        finally:
            first.stdin.close()
            first.wait(30)
            first.stdout.close()

    def test_a_signed_in_process_is_not_dumpable(self):
        """No core file and no other process of the user may see the token: the kernel then hands
        /proc/<pid> to root. Seen only for a process of an ordinary user, so as root the driver
        runs as nobody."""
        home = tempfile.mkdtemp(prefix="pelnix-headless-home-")
        self.addCleanup(shutil.rmtree, home, ignore_errors=True)
        uid = gid = None
        if os.geteuid() == 0:
            uid = gid = 65534
            for path in (self.data, home):
                os.chown(path, uid, gid)
            if subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "test", "-x", HEADLESS],
                              capture_output=True).returncode != 0:
                self.skipTest("nobody (uid 65534) cannot run " + HEADLESS)
        env = dict(os.environ, PELNIX_DATA_DIR=self.data, XDG_CONFIG_HOME=home)
        proc = subprocess.Popen([HEADLESS], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env, text=True,
                                user=uid, group=gid, extra_groups=[] if uid is not None else None)
        try:
            proc.stdin.write(json.dumps({"id": 1, "command": "login", "args": {
                "server": self.service.url, "handle": "nadia", "password": "correct horse",
                "register": True}}) + "\n")
            proc.stdin.flush()
            answer = json.loads(proc.stdout.readline())
            self.assertIn("ok", answer, answer)
            with open(f"/proc/{proc.pid}/status") as status:
                ruid = next(int(line.split()[1]) for line in status if line.startswith("Uid:"))
            self.assertNotEqual(ruid, 0)
            self.assertEqual(os.stat(f"/proc/{proc.pid}/status").st_uid, 0)
            self.assertEqual(os.stat(f"/proc/{proc.pid}/mem").st_uid, 0)
        finally:
            proc.stdin.close()
            proc.wait(60)
            proc.stdout.close()


if __name__ == "__main__":
    unittest.main()
