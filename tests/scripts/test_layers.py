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
    ("core/lan", ("core/private_chat/", "core/client/transfer/", "core/assistant/", "core/store/"),
     "LAN discovery and transport stand beneath private chat"),
]

# The LAN subsystem's insides: the rest of the program uses the service, the scope and the public
# header of each part, never these.
LAN_INSIDES = ("core/lan/quic/quic_core.hpp", "core/lan/identity/gnutls_util.hpp", "core/lan/identity/der.hpp",
               "core/lan/identity/tls_config.hpp", "core/lan/discovery/mdns_engine.hpp",
               "core/lan/discovery/dns_message.hpp", "core/lan/discovery/mdns_responder.hpp",
               "core/lan/discovery/dns_resolver.hpp", "core/lan/socket_addresses.hpp")
LAN_USERS = ("core/private_chat", "core/client", "core/assistant", "desktop")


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

    def test_the_lan_subsystem_is_used_through_its_face(self):
        found = []
        for folder in LAN_USERS:
            for path in sources(folder):
                for line, target in includes(path):
                    if target in LAN_INSIDES:
                        found.append(f"{os.path.relpath(path, ROOT)}:{line}: {target}")
        self.assertEqual(found, [])

    def test_the_rules_name_what_there_is(self):
        for folder, _, _ in RULES:
            self.assertTrue(os.path.isdir(os.path.join(ROOT, folder)), folder)
        for header in LAN_INSIDES:
            self.assertTrue(os.path.isfile(os.path.join(ROOT, header)), header)


if __name__ == "__main__":
    unittest.main()
