"""Sharing and saving through pelnix-headless against the stand-in service: Alice shares a file and
a folder by picker and by drop, Bob saves all four where his save dialogs say; the bytes match,
each archive is read by Python's zipfile and by unzip, and saving onto a taken name is refused
without touching the file there."""

import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_headless import Service  # noqa: E402
from test_headless_chat import Client  # noqa: E402


class ScriptedClient(Client):
    """A headless client that also keeps the events and dialog lines it reads."""

    def __init__(self, data_dir):
        super().__init__(data_dir)
        self.seen = []

    def send(self, line):
        self.next_id += 1
        line["id"] = self.next_id
        self.proc.stdin.write(json.dumps(line) + "\n")
        self.proc.stdin.flush()
        while True:
            text = self.proc.stdout.readline()
            if not text:
                raise AssertionError(f"pelnix-headless ended during {line}")
            out = json.loads(text)
            if out.get("id") == self.next_id:
                return out
            self.seen.append(out)

    def call(self, command, **args):
        return self.send({"command": command, "args": args})

    def script(self, kind, paths):
        self.send({"script": kind, "paths": [str(p) for p in paths]})

    def last(self, key):
        return [line[key] for line in self.seen if key in line][-1]

    def last_event(self, name):
        return [line["payload"] for line in self.seen if line.get("event") == name][-1]


def wait_settled(client, count):
    """Until none of the `count` transfers runs or waits: a transfer created while two others ran
    was left paused, and is resumed as the user would from the transfer list."""
    until = time.monotonic() + 120
    while True:
        listed = client.ok("transfers")
        running = sum(t["status"] == "running" for t in listed)
        for t in listed:
            if t["status"] == "paused" and running < 2:
                client.ok("resume_transfer", id=t["attachment"]["id"], direction=t["direction"])
                running += 1
        if len(listed) == count and all(t["status"] not in ("running", "paused") for t in listed):
            return listed
        if time.monotonic() > until:
            raise AssertionError(f"transfers did not settle: {listed}")
        time.sleep(0.05)


def folder_entries(folder, prefix=""):
    """The entries of `folder` as the archive must hold them: the file system's order, each
    folder's own entry before what it holds."""
    out = []
    with os.scandir(folder) as listing:
        for entry in listing:
            name = prefix + entry.name
            if entry.is_dir(follow_symlinks=False):
                out.append((name + "/", None))
                out += folder_entries(entry.path, name + "/")
            else:
                with open(entry.path, "rb") as f:
                    out.append((name, f.read()))
    return out


def read(path):
    with open(path, "rb") as f:
        return f.read()


class HeadlessSharing(unittest.TestCase):
    def setUp(self):
        self.service = Service("--seed", "demo")
        self.root = tempfile.mkdtemp(prefix="pelnix-sharing-")
        os.environ["XDG_CONFIG_HOME"] = os.path.join(self.root, "config")
        os.environ["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=/nonexistent/pelnix-test-bus"
        self.alice = ScriptedClient(self.dir("alice"))
        self.bob = ScriptedClient(self.dir("bob"))
        for client, handle in ((self.alice, "alice"), (self.bob, "bob")):
            client.ok("login", server=self.service.url, handle=handle, password="pelnix-" + handle, register=False)

    def tearDown(self):
        for c in (self.alice, self.bob):
            if c.proc.poll() is None:
                c.close()
        self.service.stop()
        shutil.rmtree(self.root, ignore_errors=True)

    def dir(self, *parts):
        path = os.path.join(self.root, *parts)
        os.makedirs(path, exist_ok=True)
        return path

    def write(self, path, data):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)

    def test_file_and_folder_by_picker_and_by_drop(self):
        alice, bob = self.alice, self.bob
        (chat,) = [c["id"] for c in alice.ok("sync")["directory"]["conversations"] if c["title"] is None]
        items = self.dir("items")
        self.write(os.path.join(items, "report.bin"), os.urandom(3 * (1 << 20) + 12345))
        self.write(os.path.join(items, "notes.txt"), b"dropped text\n")
        for name in ("Picked", "Dropped"):
            self.write(os.path.join(items, name, "a", "x.txt"), name.encode() * 1000)
            self.write(os.path.join(items, name, "\u00e9t\u00e9.md"), b"summer")
            self.write(os.path.join(items, name, ".gitignore"), b"*")
            os.makedirs(os.path.join(items, name, "a", "empty", "deeper"))

        shares = []
        for path, kind in ((os.path.join(items, "report.bin"), "file"), (os.path.join(items, "Picked"), "folder")):
            alice.script("dialog", [path])
            shares.append((path, alice.ok("share", conversation=chat, source={"kind": kind})))
            self.assertEqual(alice.last("dialog"), {"kind": "open-" + kind, "title": f"Share a {kind}",
                                                    "owner": "main", "proposed_name": ""})
        for path in (os.path.join(items, "notes.txt"), os.path.join(items, "Dropped")):
            alice.script("drop", [path])
            dropped = alice.last_event("attachment-drop")
            self.assertEqual(dropped["name"], os.path.basename(path))
            shares.append((path, alice.ok("share", conversation=chat,
                                          source={"kind": "dropped", "ticket": dropped["ticket"]})))
        for path, view in shares:
            self.assertEqual((view["direction"], view["received"], view["error"], view["sharer"]["handle"]),
                             ("upload", 0, None, "alice"))
        self.assertEqual([v["attachment"]["name"] for _, v in shares],
                         ["report.bin", "Picked.zip", "notes.txt", "Dropped.zip"])
        self.assertEqual([t["status"] for t in wait_settled(alice, 4)], ["complete"] * 4)

        bob.ok("sync")
        received = {m["attachment"]["id"]: m["attachment"] for m in bob.ok("messages", conversation=chat)["items"]
                    if m.get("attachment")}
        saved = self.dir("saved")
        for path, view in shares:
            attachment = received[view["attachment"]["id"]]
            bob.script("dialog", [os.path.join(saved, attachment["name"])])
            started = bob.ok("save_attachment", id=attachment["id"])
            self.assertEqual((started["direction"], started["sharer"]["handle"]), ("download", "alice"))
            self.assertEqual(bob.last("dialog"), {"kind": "save", "title": "Save attachment", "owner": "main",
                                                  "proposed_name": attachment["name"]})
        self.assertEqual([t["status"] for t in wait_settled(bob, 4)], ["complete"] * 4)

        for path, view in shares:
            target = os.path.join(saved, view["attachment"]["name"])
            content = read(target)
            self.assertEqual((len(content), hashlib.sha256(content).hexdigest()),
                             (view["attachment"]["size"], view["attachment"]["sha256"]))
            if view["attachment"]["kind"] == "file":
                self.assertEqual(content, read(path))
                continue
            with zipfile.ZipFile(target) as z:
                self.assertIsNone(z.testzip())
                listed = [(i.filename, None if i.is_dir() else z.read(i)) for i in z.infolist()]
                self.assertEqual(listed, folder_entries(path))
                for info in z.infolist():
                    self.assertEqual((info.compress_type, info.date_time), (0, (1980, 1, 1, 0, 0, 0)))
            tested = subprocess.run(["unzip", "-t", "-qq", target], capture_output=True, text=True)
            self.assertEqual(tested.returncode, 0, tested.stdout + tested.stderr)

        # Saving onto a name that is taken is refused, and the file there is left as it is.
        taken = os.path.join(saved, "report.bin")
        before = read(taken)
        bob.script("dialog", [taken])
        self.assertEqual(bob.error("save_attachment", id=shares[0][1]["attachment"]["id"])["message"],
                         "That file already exists. Choose another filename.")
        self.assertEqual(read(taken), before)
        self.assertEqual(len(bob.ok("transfers")), 4)


if __name__ == "__main__":
    unittest.main()
