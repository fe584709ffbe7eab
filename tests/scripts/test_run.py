"""scripts/run and its helpers: the display check comes before any build step, the package
check asks once, the stand-in service is shared by every instance until the last one closes, an
unchanged page is not built again and a build with nothing changed has nothing to do, and the
application gets a session bus; the suites pass on a clone without the shared data beside it;
the README a newcomer starts from matches what is there."""

import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
SCRIPTS = os.path.join(ROOT, "scripts")

sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
from processes import stop_process  # noqa: E402


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def listening(port):
    with socket.socket() as s:
        s.settimeout(0.5)
        return s.connect_ex(("127.0.0.1", port)) == 0


def wait_until(predicate, what, limit=20):
    deadline = time.monotonic() + limit
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.05)


class Case(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="pelnix-scripts-")
        self.addCleanup(shutil.rmtree, self.tmp, True)

    def stub(self, folder, name, body):
        """An executable shell script."""
        path = os.path.join(self.tmp, folder, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write("#!/bin/sh\n" + body + "\n")
        os.chmod(path, 0o755)
        return path


class Display(Case):
    def test_no_display_stops_before_any_step(self):
        # Every tool a build step would call records that it was called.
        stubs = os.path.join(self.tmp, "bin")
        os.makedirs(stubs)
        calls = os.path.join(self.tmp, "calls")
        for tool in ("sudo", "apt-get", "dpkg-query", "npm", "node", "cmake", "ninja"):
            with open(os.path.join(stubs, tool), "w") as f:
                f.write("#!/bin/sh\necho %s >> %s\nexit 1\n" % (tool, calls))
            os.chmod(os.path.join(stubs, tool), 0o755)
        base = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        base["PATH"] = stubs + os.pathsep + base["PATH"]
        for display, said in ((None, "DISPLAY is not set"), (":917", "X display :917 is not there")):
            with self.subTest(display=display):
                env = dict(base, **({} if display is None else {"DISPLAY": display}))
                run = subprocess.run([os.path.join(SCRIPTS, "run")], env=env, capture_output=True,
                                     text=True, timeout=60)
                self.assertEqual(run.returncode, 1, run.stderr)
                self.assertIn(said, run.stderr)
                self.assertFalse(os.path.exists(calls), "called: " + (open(calls).read() if os.path.exists(calls) else ""))


class Packages(Case):
    def test_one_query_tells_what_is_missing(self):
        calls = os.path.join(self.tmp, "calls")
        # dpkg-query as it answers: a line per known package, an error for an unknown one.
        self.stub("bin", "dpkg-query", """echo dpkg-query >> %s
shift 2
status=0
for p; do
  case $p in
    xvfb) echo "$p deinstall ok config-files" ;;
    zip) echo "dpkg-query: no packages found matching $p" >&2; status=1 ;;
    *) echo "$p install ok installed" ;;
  esac
done
exit $status""" % calls)
        self.stub("bin", "apt-get", 'echo "apt-get $*" >> %s' % calls)
        self.stub("bin", "sudo", '"$@"')
        env = dict(os.environ, PATH=os.path.join(self.tmp, "bin") + os.pathsep + os.environ["PATH"])
        run = subprocess.run([os.path.join(SCRIPTS, "install-deps")], env=env, capture_output=True,
                             text=True, timeout=60)
        self.assertEqual(run.returncode, 0, run.stderr)
        with open(calls) as f:
            lines = f.read().splitlines()
        self.assertEqual(lines.count("dpkg-query"), 1, "one query for every package")
        installs = [line.split()[2:] for line in lines if line.startswith("apt-get install")]
        self.assertEqual(len(installs), 1, lines)
        self.assertEqual([p for p in installs[0] if not p.startswith("-")], ["xvfb", "zip"])


class Build(unittest.TestCase):
    @unittest.skipUnless(os.environ.get("PELNIX_BUILD_DIR"), "run by ctest in a build folder")
    def test_a_second_build_has_nothing_to_do(self):
        # The suite runs after its build: whatever ninja would still do then, it does at every
        # start of scripts/run too.
        run = subprocess.run(["ninja", "-C", os.environ["PELNIX_BUILD_DIR"], "-n", "-d", "explain"],
                             capture_output=True, text=True, timeout=120)
        self.assertEqual(run.returncode, 0, run.stderr)
        # Folders' phony "all" targets are always explained as dirty, and cost nothing.
        reasons = [line for line in run.stderr.splitlines()
                   if "explain:" in line and "phony edge" not in line and not line.endswith(" is dirty")]
        self.assertIn("ninja: no work to do.", run.stdout, "\n".join(reasons[:20] + [run.stdout[-2000:]]))

    @unittest.skipUnless(os.environ.get("PELNIX_BUILD_DIR"), "run by ctest in a build folder")
    def test_every_test_has_a_suite_and_a_test_binary_names_its_cases(self):
        # -L picks a suite and -R one binary's cases only if every test says which it is.
        run = subprocess.run(["ctest", "--show-only=json-v1"], cwd=os.environ["PELNIX_BUILD_DIR"],
                             capture_output=True, text=True, timeout=300)
        self.assertEqual(run.returncode, 0, run.stderr)
        suites = {"unit", "integration", "headless", "shell", "netns", "scripts"}
        # "long" marks the tests of some minutes that the test preset leaves out; it is no suite.
        markers = {"long"}
        wrong = []
        for test in json.loads(run.stdout)["tests"]:
            labels = next((p["value"] for p in test.get("properties", []) if p["name"] == "LABELS"), [])
            if not set(labels) & suites or not set(labels) <= suites | markers:
                wrong.append("%s: labels %s" % (test["name"], labels))
            binary = os.path.basename(test.get("command", [""])[0])
            if binary.startswith(("unit_", "integration_")) and not test["name"].startswith(binary + "."):
                wrong.append("%s: not named after %s" % (test["name"], binary))
        self.assertEqual(wrong, [])


class SessionBus(Case):
    def test_the_application_runs_on_a_session_bus(self):
        """scripts/run as it is, with the steps before the start standing in."""
        tree = os.path.join(self.tmp, "tree")
        shutil.copytree(SCRIPTS, os.path.join(tree, "scripts"))
        for helper in ("install-deps", "build-page"):
            self.stub("tree/scripts", helper, "exit 0")
        self.stub("tree/scripts", "with-stand-in", 'shift 3\nexec "$@"')
        self.stub("bin", "cmake", "exit 0")
        os.makedirs(os.path.join(tree, "build", "dev"))
        open(os.path.join(tree, "build", "dev", "build.ninja"), "w").close()
        seen = os.path.join(self.tmp, "seen")
        self.stub("tree/build/dev/desktop", "pelnix", """{
  echo "${DBUS_SESSION_BUS_ADDRESS:-none}"
  gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \\
    --method org.freedesktop.DBus.GetId >/dev/null 2>&1 && echo answers || echo silent
} > %s""" % seen)
        # The daemon warns as it does where it may not raise its limits, and the services it
        # starts (the accessibility registry) say on its standard output that they run; both
        # stay off the terminal.
        warning = "Failed to set fd limit to 65536: Operation not permitted"
        started = "SpiRegistry daemon is running with well-known name - org.a11y.atspi.Registry"
        self.stub("bin", "dbus-daemon", 'echo "%s" >&2\necho "%s"\nexec %s "$@"' % (
            warning, started, shutil.which("dbus-daemon")))
        runtime = os.path.join(self.tmp, "runtime")
        os.makedirs(runtime)
        with_bus = os.path.join(self.tmp, "with-bus")
        os.makedirs(with_bus)
        listener = socket.socket(socket.AF_UNIX)
        self.addCleanup(listener.close)
        listener.bind(os.path.join(with_bus, "bus"))

        base = {k: v for k, v in os.environ.items() if k not in ("DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR")}
        base.update(PATH=os.path.join(self.tmp, "bin") + os.pathsep + os.environ["PATH"],
                    DISPLAY="localhost:0")  # a display of that form is not looked for
        cases = [
            ("no bus anywhere", {"XDG_RUNTIME_DIR": runtime}, None),
            ("no runtime folder", {}, None),
            ("an address", {"DBUS_SESSION_BUS_ADDRESS": "unix:path=/nonexistent/bus"}, "unix:path=/nonexistent/bus\nsilent"),
            ("the user's bus", {"XDG_RUNTIME_DIR": with_bus}, "none\nsilent"),
        ]
        for what, env, expected in cases:
            with self.subTest(what):
                run = subprocess.run([os.path.join(tree, "scripts", "run")], env=dict(base, **env),
                                     capture_output=True, text=True, timeout=60)
                self.assertEqual(run.returncode, 0, run.stderr)
                self.assertNotIn(warning, run.stderr)
                self.assertNotIn(started, run.stdout + run.stderr)
                with open(seen) as f:
                    address, answer = f.read().split()
                if expected is None:
                    self.assertTrue(address.startswith("unix:"), address)
                    self.assertEqual(answer, "answers")
                else:
                    self.assertEqual("\n".join((address, answer)), expected)


class OutsideData(Case):
    @unittest.skipUnless(os.environ.get("PELNIX_UNIT_JSON"), "run by ctest, which names the test binary")
    def test_tests_of_the_shared_data_skip_on_a_clone_without_it(self):
        clone = os.path.join(self.tmp, "elsewhere", "main")
        os.makedirs(clone)
        run = subprocess.run([os.environ["PELNIX_UNIT_JSON"], "--gtest_filter=JsonTestSuite.*:FuzzReplay.*"],
                             env=dict(os.environ, PELNIX_SOURCE_DIR=clone), capture_output=True, text=True,
                             timeout=300)
        self.assertEqual(run.returncode, 0, run.stdout[-3000:])
        skipped = re.findall(r"^\[  SKIPPED \] (\w+\.\w+)", run.stdout, re.M)
        self.assertEqual(sorted(set(skipped)), ["FuzzReplay.SuiteFiles", "JsonTestSuite.AcceptsAndRefusesAsTheSuiteSays"])
        self.assertIn("JSONTestSuite is not beside the repository", run.stdout)
        # What needs no data from outside still runs.
        self.assertRegex(run.stdout, r"\[       OK \] FuzzReplay.StressInputs")


class SharedService(Case):
    def instance(self, run_dir, port, name):
        """An instance that runs until its file `name` exists."""
        done = os.path.join(self.tmp, name)
        wait = "import os,sys,time\nwhile not os.path.exists(sys.argv[1]): time.sleep(0.05)"
        process = subprocess.Popen(
            [os.path.join(SCRIPTS, "with-stand-in"), run_dir, str(port), "--",
             sys.executable, "-c", wait, done],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        def stop():
            if process.poll() is None:
                open(done, "w").close()
                process.wait(20)
            process.stderr.close()
        self.addCleanup(stop)
        return process, done

    def test_the_service_outlives_the_first_instance_and_ends_with_the_last(self):
        run_dir = os.path.join(self.tmp, "run")
        port = free_port()
        first, first_done = self.instance(run_dir, port, "first-done")
        wait_until(lambda: listening(port), "the service to listen")
        second, second_done = self.instance(run_dir, port, "second-done")
        wait_until(lambda: os.path.exists(os.path.join(run_dir, "users", str(second.pid))),
                   "the second instance to be counted")

        open(first_done, "w").close()
        self.assertEqual(first.wait(20), 0, first.stderr.read())
        time.sleep(0.3)
        self.assertTrue(listening(port), "the second instance lost its service")

        open(second_done, "w").close()
        self.assertEqual(second.wait(20), 0)
        self.assertIn("using the stand-in service", second.stderr.read())
        self.assertFalse(listening(port), "the service outlived every instance")
        self.assertFalse(os.path.exists(os.path.join(run_dir, "service.pid")))

    def test_a_service_started_elsewhere_is_used_and_left_running(self):
        port = free_port()
        serve = os.path.join(ROOT, "tools", "fake-service", "serve.py")
        service = subprocess.Popen([sys.executable, "-B", serve, "--port", str(port)],
                                   stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.addCleanup(stop_process, service)
        service.stdout.readline()
        process, done = self.instance(os.path.join(self.tmp, "run"), port, "done")
        open(done, "w").close()
        self.assertEqual(process.wait(20), 0)
        self.assertTrue(listening(port))


class Page(Case):
    @unittest.skipUnless(os.path.isdir(os.path.join(ROOT, "ui", "node_modules")), "no page modules")
    def test_an_unchanged_page_is_not_built_again(self):
        ui = os.path.join(self.tmp, "ui")
        os.makedirs(ui)
        for name in ("src", "static", "tools"):
            shutil.copytree(os.path.join(ROOT, "ui", name), os.path.join(ui, name))
        for name in ("package.json", "package-lock.json"):
            shutil.copy2(os.path.join(ROOT, "ui", name), ui)
        # The installed modules, only read through the link (the lock file keeps its time, so no
        # install starts in there).
        os.symlink(os.path.join(ROOT, "ui", "node_modules"), os.path.join(ui, "node_modules"))

        def build():
            run = subprocess.run([os.path.join(SCRIPTS, "build-page"), ui], capture_output=True,
                                 text=True, timeout=120)
            self.assertEqual(run.returncode, 0, run.stderr)
            return run.stderr, os.stat(os.path.join(ui, "dist", "app.js")).st_mtime_ns

        _, built = build()
        said, again = build()
        self.assertIn("page: up to date", said)
        self.assertEqual(again, built)
        time.sleep(0.02)
        os.utime(os.path.join(ui, "src", "main.tsx"))
        said, rebuilt = build()
        self.assertNotIn("up to date", said)
        self.assertNotEqual(rebuilt, built)


class Readme(unittest.TestCase):
    def setUp(self):
        with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
            self.text = f.read()

    def block_after(self, heading):
        return self.text.split(heading, 1)[1].split("```", 2)[1]

    def test_two_set_up_commands_the_demo_accounts_and_the_second_instance(self):
        commands = [line.split("#")[0].strip() for line in self.block_after("## Two commands").splitlines()]
        self.assertEqual([c for c in commands if c], ["scripts/run", "scripts/test"])
        sys.path.insert(0, os.path.join(ROOT, "tools", "fake-service"))
        from seed import DEMO_ACCOUNTS
        for handle, password in DEMO_ACCOUNTS:
            self.assertRegex(self.text, r"\| %s \| %s \|" % (handle, password))
        self.assertRegex(self.text, r"PELNIX_DATA_DIR=\S+ scripts/run")

    # Folders that hold what a build, a tool or a suite made (the page screenshots suite writes
    # ui/dist-harness), never named in the map.
    MADE = {"node_modules", "dist", "dist-harness", "__pycache__", "build"}

    def map_entries(self):
        """Each top folder of the map with the text of its entry (its line and those under it)."""
        entries, top = {}, None
        for line in self.block_after("## Map").splitlines():
            match = re.match(r"(\S+)/\s", line)
            if match:
                top = match.group(1)
                entries[top] = line.split(None, 1)[1]
            elif top and line.strip():
                entries[top] += " " + line.strip()
        return entries

    def folders(self, *parts):
        here = os.path.join(ROOT, *parts)
        return sorted(d for d in os.listdir(here) if os.path.isdir(os.path.join(here, d))
                      and not d.startswith(".") and d not in self.MADE)

    def test_the_map_names_the_folders_there_are(self):
        entries = self.map_entries()
        self.assertEqual(set(entries), set(self.folders()) - {"build"})
        for top, text in entries.items():
            named = set(re.findall(r"([a-z][a-z_-]*)/", text))
            # Every folder of a top folder is named in its entry, and so is every folder of
            # code one level further down (core/lan/quic).
            wanted = set(self.folders(top))
            if top in ("core", "desktop"):
                for sub in self.folders(top):
                    wanted |= {d for d in self.folders(top, sub) if self.holds_code(top, sub, d)}
            with self.subTest(top=top):
                self.assertEqual(sorted(wanted - named), [], "folders of %s/ the map does not name" % top)
                # ... and what it names is there.
                there = wanted | {d for sub in self.folders(top) for d in self.folders(top, sub)}
                self.assertEqual(sorted(named - there), [], "folders the map names under %s/" % top)

    def holds_code(self, *parts):
        return any(name.endswith((".cpp", ".hpp")) for name in os.listdir(os.path.join(ROOT, *parts)))

    def test_each_code_folder_says_what_it_is_and_may_include(self):
        for top in ("core", "desktop", "platform"):
            for base, dirs, names in os.walk(os.path.join(ROOT, top)):
                dirs[:] = [d for d in dirs if d not in self.MADE]
                rel = os.path.relpath(base, ROOT)
                if not any(n.endswith((".cpp", ".hpp")) for n in names) or rel.count(os.sep) > 1:
                    continue
                if rel in ("desktop", "platform/linux"):
                    continue  # the programs' entry points; the seams' implementations
                with self.subTest(folder=rel):
                    readme = os.path.join(base, "README.md")
                    self.assertTrue(os.path.isfile(readme), rel)
                    with open(readme, encoding="utf-8") as f:
                        text = f.read()
                    self.assertIn("May include", text)

    def test_the_unit_tests_mirror_the_source_folders(self):
        sources = set(self.folders("core")) | set(self.folders("desktop")) | {"platform"}
        self.assertEqual(sorted(set(self.folders("tests", "unit")) - sources), [])

if __name__ == "__main__":
    unittest.main()
