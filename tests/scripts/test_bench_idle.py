"""The idle benchmark's runner counts what a whole process tree spends and how often its threads
wake, for every tree over the same seconds."""

import importlib.util
import os
import subprocess
import sys
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
found = importlib.util.spec_from_file_location("bench_idle_run", os.path.join(ROOT, "bench", "idle", "run.py"))
run = importlib.util.module_from_spec(found)
found.loader.exec_module(run)

# Each program starts a child of its own and does its work there, so that only a count over the
# whole tree sees it; it prints a line once the child runs.
PROGRAMS = {
    "sleeps": "import time; time.sleep(60)",
    # A thread woken every 10 ms: about 100 wake-ups a second, next to no processor time.
    "wakes": "import time\nwhile True: time.sleep(0.01)",
    "spins": "while True: pass",
}


def tree(body):
    parent = ("import subprocess, sys, time\n"
              "child = subprocess.Popen([sys.executable, '-c', %r])\n"
              "print('ready', flush=True)\n"
              "time.sleep(60)\n" % body)
    process = subprocess.Popen([sys.executable, "-c", parent], stdout=subprocess.PIPE, text=True)
    process.stdout.readline()
    return process


class MeasureTest(unittest.TestCase):
    def test_trees_measured_over_the_same_seconds(self):
        processes = {name: tree(body) for name, body in PROGRAMS.items()}
        try:
            got = run.measure({name: p.pid for name, p in processes.items()}, 2.0)
        finally:
            for p in processes.values():
                # The children go with their parent's process group only when asked; end them by id.
                for pid in run.startup.descendants(p.pid)[1:]:
                    os.kill(pid, 9)
                p.kill()
                p.wait()
                p.stdout.close()
        cpu = {name: got[name][0] for name in got}
        wakes = {name: got[name][1] for name in got}
        self.assertLess(cpu["sleeps"], 5, got)
        self.assertLess(wakes["sleeps"], 5, got)
        # A heavily loaded machine gives the spinning child only a small share; a count that left
        # the child out would see none.
        self.assertGreater(cpu["spins"], 2, got)
        self.assertLess(cpu["wakes"], cpu["spins"], got)
        self.assertGreater(wakes["wakes"], 20, got)
        self.assertLess(wakes["wakes"], 150, got)


if __name__ == "__main__":
    unittest.main()
