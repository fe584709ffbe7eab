"""scripts/run-tidy over a small project laid out as ours is: a library's sources under core/,
its headers reached through an include root in the build folder that links the source folder,
and ninja's dependency log saying what each source includes. What it must get right: a source
is checked again when a header it includes changes, and a finding names the source it is in
while the sources beside it that show nothing are recorded clean, also when the library's
sources do not compile as one unit."""

import os
import shutil
import subprocess
import tempfile
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))

CMAKE = """cmake_minimum_required(VERSION 3.25)
project(tidy_fixture CXX)
set(CMAKE_EXPORT_COMPILE_COMMANDS ON)
set(CMAKE_CXX_STANDARD 20)
add_library(lib STATIC core/a/one.cpp core/a/two.cpp)
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/include/lib)
file(CREATE_LINK ${CMAKE_SOURCE_DIR}/core ${CMAKE_BINARY_DIR}/include/lib/core SYMBOLIC)
target_include_directories(lib PRIVATE ${CMAKE_BINARY_DIR}/include/lib)
"""
HEADER = "#pragma once\n#include <cstddef>\ninline int twice(int v) { return v * 2; }\n"
# A multiplication in int that is widened: what bugprone-implicit-widening-... reports.
WIDENED = "std::size_t widened(int v) {\n  return v * 1024;\n}\n"
# Two sources with a private helper of one name each: fine apart, a clash as one unit.
SOURCE = '#include "core/a/shared.hpp"\nnamespace {\nint helper() { return twice(%d); }\n}  // namespace\nint %s() { return helper(); }\n'


@unittest.skipUnless(shutil.which("clang-tidy-16") and shutil.which("ninja") and shutil.which("cmake"),
                     "needs clang-tidy-16, ninja and cmake (scripts/install-deps)")
class RunTidy(unittest.TestCase):
    def setUp(self):
        self.tree = tempfile.mkdtemp(prefix="tidy-fixture-")
        self.addCleanup(shutil.rmtree, self.tree, True)
        os.makedirs(os.path.join(self.tree, "scripts"))
        shutil.copy(os.path.join(ROOT, "scripts", "run-tidy"), os.path.join(self.tree, "scripts"))
        shutil.copy(os.path.join(ROOT, ".clang-tidy"), self.tree)
        self.write("CMakeLists.txt", CMAKE)
        self.write("core/a/shared.hpp", HEADER)
        self.write("core/a/one.cpp", SOURCE % (1, "one"))
        self.write("core/a/two.cpp", SOURCE % (2, "two"))
        self.build = os.path.join(self.tree, "build")
        for command in (["cmake", "-S", self.tree, "-B", self.build, "-G", "Ninja"],
                        ["cmake", "--build", self.build]):
            done = subprocess.run(command, capture_output=True, text=True, timeout=300)
            self.assertEqual(done.returncode, 0, done.stdout[-3000:] + done.stderr[-3000:])

    def write(self, path, text):
        full = os.path.join(self.tree, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w") as f:
            f.write(text)

    def tidy(self):
        done = subprocess.run([os.path.join(self.tree, "scripts", "run-tidy"), "-j", "2", self.build],
                              capture_output=True, text=True, timeout=600)
        return done.returncode, done.stdout + done.stderr

    def test_a_changed_header_checks_its_includers_again(self):
        self.assertEqual(self.tidy(), (0, "clang-tidy: 2 sources, 2 checked, 0 with findings\n"))
        self.write("core/a/shared.hpp", HEADER + "inline " + WIDENED)
        code, out = self.tidy()
        self.assertEqual(code, 1, out)
        self.assertIn("core/a/shared.hpp:5:10: warning:", out)
        self.assertIn("2 sources, 2 checked, 2 with findings", out)

    def test_a_finding_names_its_source_and_the_clean_one_is_kept(self):
        self.assertEqual(self.tidy()[0], 0)
        for round, clash in enumerate((True, False)):
            with self.subTest(sources_compile_as_one_unit=not clash):
                # Both sources are checked again, together.
                self.write("core/a/shared.hpp", HEADER + "// round %d\n" % round)
                two = SOURCE % (2, "two") if clash else '#include "core/a/shared.hpp"\nint two() { return twice(2); }\n'
                self.write("core/a/two.cpp", "#include <cstddef>\n" + two + WIDENED)
                for checked in (2, 1):  # one.cpp, clean, is not checked the second time
                    code, out = self.tidy()
                    self.assertEqual(code, 1, out)
                    findings = [line for line in out.splitlines() if ": warning:" in line or ": error:" in line]
                    self.assertEqual(len(findings), 1, out)
                    self.assertIn(os.path.join(self.tree, "core/a/two.cpp") + ":", findings[0])
                    self.assertIn("[bugprone-implicit-widening-of-multiplication-result]", findings[0])
                    self.assertIn("2 sources, %d checked, 1 with findings" % checked, out)

if __name__ == "__main__":
    unittest.main()
