"""The start-up benchmark's runner gives up on a program whose page never makes its first call,
within its limit, instead of waiting for ever, and says why."""

import importlib.util
import os
import sys
import time
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
found = importlib.util.spec_from_file_location("bench_startup_run", os.path.join(ROOT, "bench", "startup", "run.py"))
run = importlib.util.module_from_spec(found)
found.loader.exec_module(run)


def program(source):
    return [sys.executable, "-c", source]


class MeasureTest(unittest.TestCase):
    def test_outcomes_of_one_start(self):
        cases = [
            # (what the program does, the runner's limit, what the run says, or None for a
            # measurement). Where the limit is the point it is short, but long enough for a slow
            # interpreter start to have written its line first; where the program ends or calls
            # by itself, the limit only bounds a run that went wrong, so it is generous.
            ("import time; time.sleep(60)", 1, "showed no first call from its page within 1 s"),
            ("import sys, time; print('log line', flush=True); sys.stderr.write('no page\\n'); time.sleep(60)", 10,
             "showed no first call from its page within 10 s. Its last lines on the standard error stream:\nno page"),
            ("import sys; sys.stderr.write('gave up\\n'); sys.exit(3)", 60,
             "ended (exit code 3) before its page's first call. Its last lines on the standard error stream:\ngave up"),
            ("import time; print('first-script', flush=True); time.sleep(60)", 60, None),
        ]
        for source, limit, said in cases:
            with self.subTest(source=source):
                begun = time.monotonic()
                if said is None:
                    first_call, *memory = run.measure(program(source), dict(os.environ), 0, limit)
                    self.assertLess(first_call, limit)
                    self.assertTrue(all(kib > 0 for kib in memory), memory)
                else:
                    with self.assertRaises(SystemExit) as raised:
                        run.measure(program(source), dict(os.environ), 0, limit)
                    self.assertIn(said, str(raised.exception.code))
                # The program was ended at the limit or when it exited, not waited for.
                self.assertLess(time.monotonic() - begun, min(limit, 10) + 20)

if __name__ == "__main__":
    unittest.main()
