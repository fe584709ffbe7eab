"""`cmake --install` of this build folder into a prefix of awkward characters under DESTDIR: the
program, the desktop entry, the icon at every size of the icon theme and the AppStream metadata,
each where the freedesktop.org layout puts it and named by the application's id. The desktop
entry passes desktop-file-validate and names the installed program, the metadata passes
appstreamcli, the icon is the one the shell carries for its windows and the tray. Nothing is
built: the files are those this build folder made. PELNIX_BUILD_DIR names the build folder;
without one, the tests skip."""

import configparser
import os
import re
import shutil
import struct
import subprocess
import tempfile
import unittest
import xml.etree.ElementTree as ElementTree

ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
BUILD = os.environ.get("PELNIX_BUILD_DIR")
# Every character CMake takes in a prefix that the Exec key must quote or escape (CMake itself
# takes no backslash and no semicolon there).
PREFIX = "/opt/Pelnix \"q\" 'a' `b` $HOME %u ~ & (x) #y"
SIZES = (16, 24, 32, 48, 64, 128, 256, 512)


def application_id():
    with open(os.path.join(ROOT, "desktop", "shell", "data_dir.hpp"), encoding="utf-8") as f:
        return re.search(r'kApplicationId = "([^"]+)"', f.read()).group(1)


def exec_program(value):
    """The program an Exec value names: the string value's escapes undone, then the quoting (in
    double quotes a backslash escapes ", `, $ and itself), then %%."""
    unescaped = re.sub(r"\\(.)", lambda m: {"s": " ", "n": "\n", "t": "\t", "r": "\r"}.get(m.group(1), m.group(1)),
                       value)
    quoted = re.match(r'"((?:[^"`$\\]|\\["`$\\])*)"(?:\s|$)', unescaped)
    program = re.sub(r'\\(.)', r"\1", quoted.group(1)) if quoted else unescaped.split()[0]
    return program.replace("%%", "%")


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    assert head[:8] == b"\x89PNG\r\n\x1a\n", path
    return struct.unpack(">II", head[16:24])


def run(*command):
    return subprocess.run(command, capture_output=True, text=True, timeout=120)


@unittest.skipUnless(BUILD, "run by ctest in a build folder")
class Install(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.app_id = application_id()
        cls.destdir = tempfile.mkdtemp(prefix="pelnix-install-")
        cls.root = cls.destdir + PREFIX
        installed = subprocess.run(["cmake", "--install", BUILD, "--prefix", PREFIX], capture_output=True, text=True,
                                   env=dict(os.environ, DESTDIR=cls.destdir), timeout=300)
        if installed.returncode != 0:
            shutil.rmtree(cls.destdir, True)
            raise AssertionError("cmake --install failed: " + installed.stdout[-3000:] + installed.stderr[-3000:])

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.destdir, True)

    def path(self, *parts):
        return os.path.join(self.root, *parts)

    def entry(self):
        parser = configparser.RawConfigParser(interpolation=None)
        parser.optionxform = str
        parser.read(self.path("share", "applications", self.app_id + ".desktop"), encoding="utf-8")
        return parser["Desktop Entry"]

    def test_installs_the_files_of_a_desktop_application_and_nothing_else(self):
        found = sorted(os.path.relpath(os.path.join(base, name), self.root)
                       for base, _, names in os.walk(self.destdir) for name in names)
        icons = ["share/icons/hicolor/%dx%d/apps/%s.png" % (size, size, self.app_id) for size in SIZES]
        self.assertEqual(found, sorted([
            "bin/pelnix",
            "share/applications/%s.desktop" % self.app_id,
            "share/doc/pelnix/changelog.gz",
            "share/doc/pelnix/copyright",
            "share/icons/hicolor/scalable/apps/%s.svg" % self.app_id,
            "share/metainfo/%s.metainfo.xml" % self.app_id,
        ] + icons))
        self.assertTrue(os.access(self.path("bin", "pelnix"), os.X_OK))
        for base, dirs, names in os.walk(self.destdir):
            for name in dirs + names:
                mode = os.lstat(os.path.join(base, name)).st_mode & 0o7777
                with self.subTest(path=os.path.join(base, name)):
                    self.assertIn(mode, (0o755,) if name in dirs or name == "pelnix" else (0o644,))

    def test_the_desktop_entry_passes_the_validator_and_starts_the_installed_program(self):
        entry_path = self.path("share", "applications", self.app_id + ".desktop")
        checked = run("desktop-file-validate", entry_path)
        self.assertEqual((checked.returncode, checked.stdout + checked.stderr), (0, ""))
        entry = self.entry()
        self.assertEqual(exec_program(entry["Exec"]), PREFIX + "/bin/pelnix")
        self.assertEqual(entry["Icon"], self.app_id)
        # The window's WM_CLASS class (tests/shell/test_startup.py sees it there).
        self.assertEqual(entry["StartupWMClass"], self.app_id)
        self.assertEqual(entry["Name"], "Pelnix")

    def test_the_metadata_passes_the_validator_and_names_the_entry(self):
        metainfo = self.path("share", "metainfo", self.app_id + ".metainfo.xml")
        for command in (["validate", "--no-net", metainfo], ["validate-tree", "--no-net", self.root]):
            with self.subTest(command[0]):
                checked = run("appstreamcli", *command)
                self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)
                # Errors and warnings fail; what is left are hints (I:, P:).
                self.assertNotRegex(checked.stdout, r"(?m)^\s*[EW]: ")
        component = ElementTree.parse(metainfo).getroot()
        self.assertEqual(component.findtext("id"), self.app_id)
        self.assertEqual(component.findtext("launchable"), self.app_id + ".desktop")
        self.assertEqual(component.findtext("name"), "Pelnix")

    def test_the_icon_is_the_pages_at_each_size_and_the_one_of_the_windows_and_the_tray(self):
        with open(os.path.join(ROOT, "ui", "static", "icon.svg"), "rb") as f:
            page_icon = f.read()
        with open(self.path("share", "icons", "hicolor", "scalable", "apps", self.app_id + ".svg"), "rb") as f:
            self.assertEqual(f.read(), page_icon)
        for size in SIZES:
            with self.subTest(size=size):
                png = self.path("share", "icons", "hicolor", "%dx%d" % (size, size), "apps", self.app_id + ".png")
                self.assertEqual(png_size(png), (size, size))
        # What the shell embeds (desktop/shell/CMakeLists.txt) is the installed 128-pixel icon.
        with open(os.path.join(BUILD, "desktop", "shell", "resources", "pelnix.png"), "rb") as f:
            carried = f.read()
        with open(self.path("share", "icons", "hicolor", "128x128", "apps", self.app_id + ".png"), "rb") as f:
            self.assertEqual(f.read(), carried)


if __name__ == "__main__":
    unittest.main()
