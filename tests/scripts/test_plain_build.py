"""A build configured without a preset has none of the test seams: the code that would let
PELNIX_TEST_PROVIDER_CA replace the trusted roots of the AI providers' connections, and the
code that would hand the window to a WebDriver for `--automation`, are not in what it compiles,
while the test build that runs this suite has both."""

import json
import os
import shlex
import shutil
import subprocess
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
BUILD = os.environ.get("PELNIX_BUILD_DIR")

# (the source whose object is looked at, what only its seam would put there)
SEAMS = [
    ("assistant/provider_wire.cpp", b"PELNIX_TEST_PROVIDER_CA"),
    ("shell/automation.cpp", b"--automation"),
]


def compile_command(build, source):
    """The entry of `build`'s compile_commands.json for `source` (a path ending)."""
    with open(os.path.join(build, "compile_commands.json")) as f:
        found = [entry for entry in json.load(f) if entry["file"].endswith("/" + source)]
    if len(found) != 1:
        raise AssertionError("%s compiles %s %d times" % (build, source, len(found)))
    return found[0]


def object_file(entry):
    words = shlex.split(entry["command"])
    return os.path.join(entry["directory"], words[words.index("-o") + 1])


@unittest.skipUnless(BUILD, "run by ctest in a build folder")
class PlainBuild(unittest.TestCase):
    def test_has_no_test_seams(self):
        # Kept inside the build folder so that the compiler cache sees the same paths each time.
        plain = os.path.join(BUILD, "plain-build-check")
        shutil.rmtree(plain, ignore_errors=True)
        self.addCleanup(shutil.rmtree, plain, True)
        configure = subprocess.run(["cmake", "-S", ROOT, "-B", plain, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release"],
                                   capture_output=True, text=True, timeout=300)
        self.assertEqual(configure.returncode, 0, configure.stdout[-3000:] + configure.stderr[-3000:])
        for source, mark in SEAMS:
            with self.subTest(source):
                with open(object_file(compile_command(BUILD, source)), "rb") as f:
                    self.assertIn(mark, f.read(), "the test build has the seam")
                # The one object compiled as the plain build would, not the whole build.
                entry = compile_command(plain, source)
                os.makedirs(os.path.dirname(object_file(entry)), exist_ok=True)
                cache = [shutil.which("ccache")] if shutil.which("ccache") else []
                compiled = subprocess.run(cache + shlex.split(entry["command"]), cwd=entry["directory"], capture_output=True,
                                          text=True, timeout=600)
                self.assertEqual(compiled.returncode, 0, compiled.stderr[-3000:])
                with open(object_file(entry), "rb") as f:
                    self.assertNotIn(mark, f.read())


if __name__ == "__main__":
    unittest.main()
