"""The include arrows between the project's folders run one way: bench and tools above desktop,
desktop above core, core above platform, and inside them the arrows each folder's README names.
A quoted include that points back up fails here, with the file and the line."""

import os
import re
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)

# (folder, include prefixes its files may not use, why)
RULES = [
    ("platform", ("core/", "desktop/", "bench/", "tools/"), "platform stands below everything"),
    ("core", ("desktop/", "bench/", "tools/"), "core knows no application"),
    ("core/util", ("core/json/", "core/records/", "core/runtime/", "core/client/", "core/store/",
                   "core/private_chat/", "core/assistant/", "core/lan/"), "util stands on the platform alone"),
    ("core/json", ("core/records/", "core/runtime/", "core/client/", "core/store/", "core/private_chat/",
                   "core/assistant/", "core/lan/"), "JSON stands on util alone"),
    ("desktop/state", ("desktop/private_runtime/", "desktop/commands/", "desktop/backend/"),
     "the state is seen by the private-chat runtime and the commands, never the other way"),
]


def sources(folder):
    for base, _, names in os.walk(os.path.join(ROOT, folder)):
        for name in names:
            if name.endswith((".cpp", ".hpp", ".h", ".cc")):
                yield os.path.join(base, name)


def includes(path):
    with open(path, encoding="utf-8") as f:
        text = f.read()
    for match in INCLUDE.finditer(text):
        yield text.count("\n", 0, match.start()) + 1, match.group(1)


class Layers(unittest.TestCase):
    def test_no_include_points_back_up(self):
        for folder, forbidden, why in RULES:
            with self.subTest(folder=folder):
                found = []
                for path in sources(folder):
                    for line, target in includes(path):
                        if target.startswith(forbidden):
                            found.append(f"{os.path.relpath(path, ROOT)}:{line}: {target}")
                self.assertEqual(found, [], f"{folder}: {why}")

    def test_the_rules_name_folders_there_are(self):
        for folder, _, _ in RULES:
            self.assertTrue(os.path.isdir(os.path.join(ROOT, folder)), folder)


if __name__ == "__main__":
    unittest.main()
