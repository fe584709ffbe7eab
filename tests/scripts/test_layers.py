"""The folders of core/, desktop/ and platform/ are libraries that see only what lies beneath them.

The build enforces it (cmake/PelnixLibrary.cmake): each library's include root in the build tree
links its own folders, and a library sees the roots of what it links and nothing else. These
tests read what a build folder made of that (its compile_commands.json and include roots) and
check what the compiler alone does not: a header that no source of its library compiles, a
library linked both ways, a folder that belongs to no library, a root that slipped the whole
source tree back onto the include path. The LAN subsystem's insides are also kept to itself, and
its folders stand on each other one way. PELNIX_BUILD_DIR names the build folder; without one,
the tests that need it skip."""

import json
import os
import re
import shlex
import subprocess
import tempfile
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
BUILD = os.environ.get("PELNIX_BUILD_DIR")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
LAYERED = ("core", "desktop", "platform")
# The programs' own files: their includes are checked against what the program links.
PROGRAMS = ("desktop/main.cpp", "desktop/headless/main.cpp")

# The LAN subsystem's insides: the rest of the program uses the service, the scope and the public
# header of each part, never these.
LAN_INSIDES = ("core/lan/quic/quic_core.hpp", "core/lan/identity/gnutls_util.hpp", "core/lan/identity/der.hpp",
               "core/lan/identity/tls_config.hpp", "core/lan/discovery/mdns_engine.hpp",
               "core/lan/discovery/dns_message.hpp", "core/lan/discovery/mdns_responder.hpp",
               "core/lan/discovery/dns_resolver.hpp", "core/lan/net/socket_addresses.hpp")
LAN_USERS = ("core/private_chat", "core/client", "core/assistant", "desktop")
# core/lan is one library, so the build does not order its folders; a test does: net/ (the scope
# and the socket) is the bottom, the root (the service) the top, and the folders between include
# each other one way only.
LAN = "core/lan"
LAN_BOTTOM = "net"


def sources(folder):
    for base, _, names in os.walk(os.path.join(ROOT, folder)):
        for name in names:
            if name.endswith((".cpp", ".hpp", ".h", ".cc")):
                yield os.path.relpath(os.path.join(base, name), ROOT)


def includes(path):
    with open(os.path.join(ROOT, path), encoding="utf-8") as f:
        text = f.read()
    for match in INCLUDE.finditer(text):
        yield text.count("\n", 0, match.start()) + 1, match.group(1)


NAMESPACE = re.compile(r"^namespace (pelnix(?:::[\w:]+)?) \{", re.M)
COMMENT = re.compile(r"//[^\n]*|/\*.*?\*/", re.S)
# What a library may place in another library's namespace: declarations of that library's names,
# and specialisations of its templates (a record's JSON codec).
FOREIGN_OK = re.compile(r"^\s*(?:(?:struct|class|enum(?: class)?) \w+(?: : [\w:]+)?;\s*|template <>.*)$", re.S)


def block_body(text, start):
    """The text between the brace that opens at `start` and the one that closes it."""
    depth = 0
    for at in range(start, len(text)):
        if text[at] == "{":
            depth += 1
        elif text[at] == "}":
            depth -= 1
            if depth == 0:
                return text[start + 1:at]
    return text[start + 1:]


def statements(body):
    """The declarations at the top level of a namespace block's body."""
    found, depth, begin = [], 0, 0
    for at, c in enumerate(body):
        if c == "{":
            depth += 1
        elif c == "}":
            depth -= 1
        if depth == 0 and c in ";}":
            if body[begin:at + 1].strip(" \n;"):
                found.append(body[begin:at + 1])
            begin = at + 1
    return found


def misplaced_namespaces(path, folder):
    """The namespace blocks of a core/ file that define names outside its library's namespace,
    `pelnix::<folder>` (core/util's is `pelnix` itself)."""
    with open(os.path.join(ROOT, path), encoding="utf-8") as f:
        text = COMMENT.sub("", f.read())
    own = "pelnix" if folder == "util" else f"pelnix::{folder}"
    found = []
    for match in NAMESPACE.finditer(text):
        name = match.group(1)
        if name == own or name.startswith(own + "::"):
            continue
        body = block_body(text, match.end() - 1)
        if all(FOREIGN_OK.match(s) for s in statements(body)):
            continue
        found.append(f"{path}:{text.count(chr(10), 0, match.start()) + 1}: {name}")
    return found


def under(path, links):
    return any(path == link or path.startswith(link + "/") for link in links)


def cycles(graph):
    """Every circle met walking `graph` (node -> the nodes it reaches), each as "a -> b -> a"."""
    state, found = {}, []

    def visit(node, trail):
        state[node] = "open"
        for dep in sorted(graph.get(node, ())):
            if state.get(dep) == "open":
                found.append(" -> ".join(trail[trail.index(dep):] + [dep]))
            elif dep not in state:
                visit(dep, trail + [dep])
        state[node] = "done"

    for node in sorted(graph):
        if node not in state:
            visit(node, [node])
    return found


def lan_folder(path):
    """The folder of core/lan that holds `path`: "core/lan/quic", or "core/lan" for its root."""
    parts = os.path.relpath(path, LAN).split("/")
    return LAN if len(parts) == 1 else f"{LAN}/{parts[0]}"


def lan_folder_includes():
    """(folder, folder it includes) -> where, for each include from one folder of core/lan into
    another."""
    found = {}
    for path in sources(LAN):
        for line, target in includes(path):
            if target.startswith(LAN + "/") and lan_folder(target) != lan_folder(path):
                found.setdefault((lan_folder(path), lan_folder(target)), []).append(f"{path}:{line}: {target}")
    return found


class Build:
    """What one build folder made of the layers."""

    def __init__(self, build):
        self.build = os.path.abspath(build)
        self.include = os.path.join(self.build, "include")
        # library -> the source paths its root links (folders or single files)
        self.links = {}
        for lib in sorted(os.listdir(self.include)):
            found = []
            for base, dirs, names in os.walk(os.path.join(self.include, lib)):
                for name in dirs + names:
                    full = os.path.join(base, name)
                    if os.path.islink(full):
                        found.append(os.path.relpath(full, os.path.join(self.include, lib)))
            self.links[lib] = found
        with open(os.path.join(self.build, "compile_commands.json"), encoding="utf-8") as f:
            self.commands = json.load(f)
        # source path -> the libraries whose roots its compilation sees
        self.sees = {}
        for entry in self.commands:
            path = os.path.relpath(entry["file"], ROOT)
            args = entry.get("arguments") or shlex.split(entry["command"])
            self.sees[path] = {lib for lib in self.links if self.root(lib) in self.include_dirs(args)}

    def root(self, lib):
        return os.path.join(self.include, lib)

    def include_dirs(self, args):
        dirs = []
        for i, arg in enumerate(args):
            for flag in ("-I", "-isystem", "-iquote"):
                if arg == flag and i + 1 < len(args):
                    dirs.append(os.path.normpath(args[i + 1]))
                elif arg.startswith(flag) and len(arg) > len(flag):
                    dirs.append(os.path.normpath(arg[len(flag):]))
        return dirs

    def owner(self, path):
        """The library whose root links the longest part of `path`'s folders, if any."""
        best, length = None, -1
        for lib, links in self.links.items():
            for link in links:
                if (path == link or path.startswith(link + "/")) and len(link) > length:
                    best, length = lib, len(link)
        return best

    def visible(self, lib):
        """The libraries that the sources of `lib` see (itself among them)."""
        seen = set()
        for path, libs in self.sees.items():
            if lib in libs and self.owner(path) == lib:
                seen |= libs
        if seen:
            return seen
        # A library of headers alone: what every compiled library that sees it also sees.
        users = [self.visible(user) for user in self.links if user != lib and self.compiled(user)
                 and lib in self.visible(user)]
        return set.intersection(*users) if users else {lib}

    def compiled(self, lib):
        return any(lib in libs and self.owner(path) == lib for path, libs in self.sees.items())


def build_or_skip(test):
    if not BUILD or not os.path.isfile(os.path.join(BUILD, "compile_commands.json")):
        test.skipTest("PELNIX_BUILD_DIR names no configured build folder")
    if not os.path.isdir(os.path.join(BUILD, "include")):
        test.skipTest("the build folder has no include roots")
    return Build(BUILD)


class Layers(unittest.TestCase):
    maxDiff = None

    def test_every_include_names_a_library_beneath(self):
        b = build_or_skip(self)
        found = []
        for top in LAYERED:
            for path in sources(top):
                lib = b.owner(path)
                if lib is None:
                    if path not in PROGRAMS:
                        found.append(f"{path}: in no library's folder")
                        continue
                    libs = b.sees.get(path, set())
                else:
                    libs = b.visible(lib)
                reach = [link for seen in libs for link in b.links[seen]]
                for line, target in includes(path):
                    if target.startswith(tuple(t + "/" for t in LAYERED)) and not under(target, reach):
                        found.append(f"{path}:{line}: {target} ({lib or path} links no library that has it)")
        self.assertEqual(found, [])

    def test_no_two_libraries_see_each_other(self):
        b = build_or_skip(self)
        graph = {lib: b.visible(lib) - {lib} for lib in b.links}
        self.assertEqual(cycles(graph), [])

    def test_no_root_holds_the_whole_tree(self):
        b = build_or_skip(self)
        whole = [f"{lib}: {link}" for lib, links in b.links.items() for link in links
                 if link in ("core", "desktop", ".", "")]
        self.assertEqual(whole, [])
        # nor is the source tree itself on any include path
        leaks = sorted({os.path.relpath(e["file"], ROOT) for e in b.commands
                        if ROOT in b.include_dirs(e.get("arguments") or shlex.split(e["command"]))})
        self.assertEqual(leaks, [])

    def test_an_include_from_above_does_not_compile(self):
        b = build_or_skip(self)
        entry = next(e for e in b.commands if os.path.relpath(e["file"], ROOT).startswith("core/util/"))
        args = entry.get("arguments") or shlex.split(entry["command"])
        # The compiler and the include flags of a file of util, on a file of our own.
        keep = [args[0]] + [a for i, a in enumerate(args) if a.startswith(("-I", "-isystem", "-std", "-D"))
                            or (i and args[i - 1] in ("-I", "-isystem"))]
        cases = [("core/util/error.hpp", True), ("core/json/json.hpp", False),
                 ("core/client/api_client.hpp", False), ("desktop/state/desktop.hpp", False)]
        with tempfile.TemporaryDirectory() as tmp:
            probe = os.path.join(tmp, "probe.cpp")
            for header, builds in cases:
                with self.subTest(header=header):
                    with open(probe, "w", encoding="utf-8") as f:
                        f.write(f'#include "{header}"\n')
                    run = subprocess.run(keep + ["-E", "-o", os.devnull, probe], cwd=entry["directory"],
                                         capture_output=True, text=True, timeout=120)
                    self.assertEqual(run.returncode == 0, builds, run.stderr[-2000:])
                    if not builds:
                        self.assertIn("No such file or directory", run.stderr)

    def test_the_lan_subsystem_is_used_through_its_face(self):
        found = []
        for folder in LAN_USERS:
            for path in sources(folder):
                for line, target in includes(path):
                    if target in LAN_INSIDES:
                        found.append(f"{path}:{line}: {target}")
        self.assertEqual(found, [])

    def test_each_library_defines_its_names_in_its_own_namespace(self):
        found = []
        for folder in sorted(os.listdir(os.path.join(ROOT, "core"))):
            if os.path.isdir(os.path.join(ROOT, "core", folder)):
                for path in sources(os.path.join("core", folder)):
                    found += misplaced_namespaces(path, folder)
        self.assertEqual(found, [])

    def test_the_lan_folders_stand_on_each_other_one_way(self):
        edges = lan_folder_includes()
        bottom = f"{LAN}/{LAN_BOTTOM}"
        found = []
        for (folder, target), where in sorted(edges.items()):
            if folder == bottom:
                found += [f"{w} ({bottom} is the bottom: it includes no other folder of {LAN})" for w in where]
            if target == LAN:
                found += [f"{w} ({LAN}'s root is the top: no folder beneath includes it)" for w in where]
        graph = {}
        for folder, target in edges:
            graph.setdefault(folder, set()).add(target)
        found += [f"folders include each other: {circle}" for circle in cycles(graph)]
        self.assertEqual(found, [])

    def test_the_rules_name_what_there_is(self):
        for header in LAN_INSIDES:
            self.assertTrue(os.path.isfile(os.path.join(ROOT, header)), header)
        self.assertTrue(os.path.isdir(os.path.join(ROOT, LAN, LAN_BOTTOM)), f"{LAN}/{LAN_BOTTOM}")


if __name__ == "__main__":
    unittest.main()
