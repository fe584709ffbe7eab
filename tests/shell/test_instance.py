"""One instance per data directory: a second start hands over to the first and ends."""

import fcntl
import os
import subprocess
import unittest

from harness import APP, LIMIT, X11_TOOL, ShellCase, wait_until, window_class, x11


def stacking():
    """Titles of the viewable top-level windows, bottom to top."""
    return [line.split("|")[0] for line in x11("stack").stdout.splitlines()
            if line.endswith("|1")]


class Instance(ShellCase):
    def second_start(self, data_dir, cwd=None):
        environment = dict(os.environ, PELNIX_DATA_DIR=data_dir)
        return subprocess.run([APP], env=environment, cwd=cwd, capture_output=True, text=True,
                              stdin=subprocess.DEVNULL, timeout=LIMIT)

    def test_a_second_start_through_a_link_raises_the_first_window_and_exits(self):
        first = self.start()
        first.wait_loaded()
        first.action("open-other", window="main")
        first.wait_loaded("other")
        wait_until(lambda: stacking()[-2:] == ["Pelnix", "Other"], "the other window on top", app=first)
        link = os.path.join(self.tmp, "link")
        os.symlink(self.data_dir, link)

        second = self.second_start(link)
        self.assertEqual(second.returncode, 0, second.stderr)
        self.assertNotIn("backend", second.stdout)  # it built nothing of its own
        wait_until(lambda: stacking()[-1:] == ["Pelnix"], "the main window on top", app=first)

    def test_a_second_start_shows_a_window_hidden_to_the_tray(self):
        self.own_bus_name("org.kde.StatusNotifierWatcher")  # a panel that shows tray icons
        first = self.start()
        first.wait_loaded()
        self.wait_viewable(first)
        first.invoke("set_close_action", {"action": "tray"})
        x11("close", window_class(self.data_dir))
        self.wait_viewable(first, False)

        second = self.second_start(os.path.relpath(self.data_dir, self.tmp), cwd=self.tmp)
        self.assertEqual(second.returncode, 0, second.stderr)
        self.wait_viewable(first)
        self.assertIsNone(first.process.poll())

    def test_a_holder_without_a_window_makes_start_up_fail_after_the_attempts(self):
        os.makedirs(self.data_dir)
        with open(os.path.join(self.data_dir, "instance.lock"), "a+") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
            result = self.second_start(self.data_dir)
        self.assertEqual(result.returncode, 1)
        self.assertIn("Another Pelnix instance is already using this data directory.", result.stderr)
        self.assertNotIn("backend", result.stdout)

    def test_a_second_start_hands_over_to_a_running_earlier_version(self):
        # Earlier versions set both WM_CLASS strings to the class; this one finds the window by
        # the first (its own windows name the application by the second).
        os.makedirs(self.data_dir)
        cls = window_class(self.data_dir)
        with open(os.path.join(self.data_dir, "instance.lock"), "a+") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
            earlier = subprocess.Popen([X11_TOOL, "window", cls, cls], stdin=subprocess.PIPE,
                                       stdout=subprocess.PIPE, text=True)
            self.addCleanup(earlier.wait, LIMIT)
            self.addCleanup(earlier.stdin.close)
            self.addCleanup(earlier.stdout.close)
            window = earlier.stdout.readline().strip()
            result = self.second_start(self.data_dir)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertNotIn("backend", result.stdout)
        asked = subprocess.run(["xprop", "-id", window, "_PELNIX_FORWARD_REQUEST"], capture_output=True,
                               text=True, timeout=LIMIT).stdout
        self.assertIn("_PELNIX_FORWARD_REQUEST(CARDINAL) = 1", asked)

    def test_different_data_directories_run_side_by_side(self):
        first = self.start()
        other_dir = os.path.join(self.tmp, "other-data")
        second = self.start(other_dir)
        first.wait_loaded()
        second.wait_loaded()
        self.assertIsNone(first.process.poll())
        self.assertIsNone(second.process.poll())


if __name__ == "__main__":
    unittest.main()
