"""Where the per-user data-protection key comes from, against a small Secret Service of our own
on a private session bus: the stored key, a new key when none is stored, and a stored key that
stays locked because the user dismissed the unlock prompt."""

import json
import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from processes import stop_process  # noqa: E402

PROBE = os.environ["PELNIX_KEY_PROBE"]
FAKE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fake_secret_service.py")
SCHEMA = {"purpose": "per-user data protection key", "xdg:schema": "app.pelnix.DataProtection"}
STORED = "ab" * 32


class KeySource(unittest.TestCase):
    def run_probe(self, locked, items):
        with tempfile.TemporaryDirectory(prefix="pelnix-keyring-") as tmp:
            state_file = os.path.join(tmp, "state.json")
            with open(state_file, "w") as f:
                json.dump({"locked": locked, "items": items}, f)
            service = subprocess.Popen(["/usr/bin/python3", "-B", FAKE, state_file],
                                       stdout=subprocess.PIPE, text=True)
            try:
                self.assertEqual(service.stdout.readline().strip(), "ready")
                config = os.path.join(tmp, "config")
                probe = subprocess.run([PROBE], capture_output=True, text=True, timeout=60,
                                       env=dict(os.environ, XDG_CONFIG_HOME=config))
            finally:
                stop_process(service)
            with open(state_file) as f:
                state = json.load(f)
            key_file = os.path.exists(os.path.join(config, "pelnix", "data-protection.key"))
            return probe.stdout.strip(), state, key_file

    def test_key_sources(self):
        stored = [{"attributes": SCHEMA, "secret": STORED}]
        cases = [
            # (what the keyring holds, locked, key file expected, item created)
            ("the stored key, unlocked", stored, False, False, False),
            ("nothing yet", [], False, False, True),
            # Dismissing the unlock prompt must not make a new key that replaces the stored one:
            # this run falls back to the key file and the stored key stays as it was.
            ("the stored key, locked, prompt dismissed", stored, True, True, False),
        ]
        for name, items, locked, key_file_expected, created in cases:
            with self.subTest(name):
                out, state, key_file = self.run_probe(locked, [dict(i) for i in items])
                self.assertEqual(out, "sealed and opened")
                self.assertEqual(key_file, key_file_expected, state["calls"])
                self.assertEqual("CreateItem" in state["calls"], created, state["calls"])
                if items:
                    self.assertEqual([i["secret"] for i in state["items"]], [STORED])
                else:
                    self.assertEqual(len(state["items"]), 1)
                    self.assertEqual(len(state["items"][0]["secret"]), 64)


if __name__ == "__main__":
    unittest.main()
