"""The main window's close button follows the close action the page stored."""

import json
import os
import signal
import unittest

from harness import ShellCase, window_class, x11


class Close(ShellCase):
    def close(self, times=1):
        x11("close", window_class(self.data_dir), str(times))

    def started(self, action=None):
        app = self.start()
        app.wait_loaded()
        self.wait_viewable(app)
        if action:
            self.assertEqual(app.invoke("set_close_action", {"action": action}), {"ok": None})
        return app

    def test_without_a_choice_the_page_is_asked_each_time(self):
        app = self.started()
        for _ in range(2):
            mark = app.mark()
            self.close()
            event = app.report("event", start=mark)
            self.assertEqual((event["event"], event["payload"]), ("choose-close-action", None))
        self.assertTrue(self.main_info()[0])
        self.assertIsNone(app.process.poll())

    def test_tray_hides_the_window_and_keeps_the_process(self):
        # A panel that shows tray icons is there (its watcher on the bus).
        self.own_bus_name("org.kde.StatusNotifierWatcher")
        app = self.started("tray")
        with open(os.path.join(self.data_dir, "preferences.json")) as f:
            self.assertEqual(json.load(f)["close_action"], "tray")
        self.close()
        self.wait_viewable(app, False)
        # The page is still there and answers.
        app.action("still-here")
        app.report("still-here")

    def test_exit_runs_the_exit_task_once_and_ends_with_code_0(self):
        app = self.started("exit")
        # Both requests are queued before the first one's exit task can end the process.
        self.close(times=2)
        self.assertEqual(app.wait_exit(), 0)
        stops = [l for l in app.lines if l.get("host") == "exit_task"]
        self.assertEqual(len(stops), 1)
        self.assertEqual(app.lines[-1], {"exit": 0})

    def test_sigterm_runs_the_exit_task_and_ends_with_code_0(self):
        """A desktop session's logout sends SIGTERM: the same exit task as the exit item, whatever
        the close action, instead of the process's end in the middle of its work."""
        app = self.started("tray")
        app.process.send_signal(signal.SIGTERM)
        self.assertEqual(app.wait_exit(), 0)
        self.assertEqual(len([l for l in app.lines if l.get("host") == "exit_task"]), 1)
        self.assertEqual(app.lines[-1], {"exit": 0})

    def test_unreadable_preferences_make_the_close_button_exit(self):
        os.makedirs(self.data_dir)
        with open(os.path.join(self.data_dir, "preferences.json"), "w") as f:
            f.write("{not json")
        app = self.started()
        self.assertIn("Could not read saved server settings.",
                      app.invoke("preferences")["error"]["message"])
        self.close()
        self.assertEqual(app.wait_exit(), 0)


if __name__ == "__main__":
    unittest.main()
