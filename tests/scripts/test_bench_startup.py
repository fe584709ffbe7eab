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
            # (what the program does, what the run says, or None for a measurement)
            ("import time; time.sleep(60)", "showed no first call from its page within 1 s"),
            ("import sys, time; print('log line', flush=True); sys.stderr.write('no page\\n'); time.sleep(60)",
             "showed no first call from its page within 1 s. Its last lines on the standard error stream:\nno page"),
            ("import sys; sys.stderr.write('gave up\\n'); sys.exit(3)",
             "ended (exit code 3) before its page's first call. Its last lines on the standard error stream:\ngave up"),
            ("import time; print('first-script', flush=True); time.sleep(60)", None),
        ]
        for source, said in cases:
            with self.subTest(source=source):
                begun = time.monotonic()
                if said is None:
                    first_call, *memory = run.measure(program(source), dict(os.environ), 0, 30)
                    self.assertLess(first_call, 30)
                    self.assertTrue(all(kib > 0 for kib in memory), memory)
                else:
                    with self.assertRaises(SystemExit) as raised:
                        run.measure(program(source), dict(os.environ), 0, 1)
                    self.assertIn(said, str(raised.exception.code))
                # The program was ended, not waited for.
                self.assertLess(time.monotonic() - begun, 30)


if __name__ == "__main__":
    unittest.main()
