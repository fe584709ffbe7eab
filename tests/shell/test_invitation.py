"""The private invitation pop-up: it shows only while the main window is minimized, at the
bottom right of the work area, framed and kept as a notification is, without taking the focus
from the application in use, and goes when the invitation is answered or the main window is
back. The test display has no window manager: minimizing is done from outside as a window
manager does it (the window is unmapped), and "another application" holds the input focus."""

import json
import subprocess
import time
import unittest

from harness import APP_ID, LIMIT, X11_TOOL, ShellCase, wait_until, window_class, x11

SCREEN = (1280, 1024)  # the suite's display, whose work area is all of it


def popups():
    """The ids of the shown top-level windows titled "Pelnix" that are not the main window."""
    found = []
    for line in x11("windows").stdout.splitlines():
        wid, title, cls, mapped = line.split("|")
        if title == "Pelnix" and not cls.startswith("Pelnix.Main.") and mapped == "1":
            found.append(wid)
    return found


def describe(wid):
    return json.loads(x11("describe", wid).stdout)


class FocusHolder:
    def __init__(self):
        self.process = subprocess.Popen([X11_TOOL, "hold-focus"], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True)
        self.window = self.process.stdout.readline().strip()

    def stop(self):
        self.process.stdin.close()
        self.process.wait(timeout=LIMIT)
        self.process.stdout.close()


class Invitation(ShellCase):
    def start_minimized(self):
        app = self.start()
        app.wait_loaded()
        self.wait_viewable(app)
        holder = FocusHolder()
        self.addCleanup(holder.stop)
        self.assertEqual(x11("focus").stdout.strip(), holder.window)
        return app, holder

    def minimize(self, app):
        x11("iconify", window_class(self.data_dir))
        self.wait_viewable(app, False)

    def prompt(self, app, window):
        return app.invoke("private_list", window=window)["ok"]["prompt"]

    def test_pops_up_unfocused_in_the_corner_and_closes_when_answered(self):
        app, holder = self.start_minimized()
        app.invoke("test_invitation", {"invited": 1})
        # While the main window is shown, its own page shows the invitation.
        room = wait_until(lambda: self.prompt(app, "main"), "the prompt in the main window", app=app)
        time.sleep(1.5)  # three passes of the loop
        self.assertEqual(popups(), [])

        mark = app.mark()
        self.minimize(app)
        [popup] = wait_until(popups, "the invitation window", app=app)
        loaded = app.wait_for(lambda l: l.get("call") == "report" and l["args"].get("what") == "loaded"
                              and l["window"] == "private-invitation", "the page in the pop-up", start=mark)
        self.assertTrue(loaded["args"]["href"].endswith("/index.html"))
        seen = describe(popup)
        width, height, margin = 336, 208, 16
        self.assertEqual((seen["x"], seen["y"], seen["width"], seen["height"]),
                         (SCREEN[0] - width - margin, SCREEN[1] - height - margin, width, height))
        self.assertEqual(seen["decorations"], 0)
        for state in ("_NET_WM_STATE_ABOVE", "_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_SKIP_PAGER"):
            self.assertIn(state, seen["state"])
        self.assertEqual((seen["min"], seen["max"]), ([width, height], [width, height]), "not resizable")
        # The application's window, under its desktop entry, with the main window's icon.
        self.assertEqual(seen["wm_class"][1], APP_ID)
        main = describe(x11("find", window_class(self.data_dir)).stdout.strip())
        self.assertIsNotNone(seen["icon"])
        self.assertEqual(seen["icon"], main["icon"])
        # What keeps a window manager from focusing it as it maps, and the focus where the user
        # left it; once shown it accepts the focus a click gives it.
        self.assertEqual(seen["user_time"], 0)
        self.assertEqual(x11("focus").stdout.strip(), holder.window)
        wait_until(lambda: describe(popup)["input"] is True, "the pop-up to accept a click's focus", app=app)
        self.assertEqual(x11("focus").stdout.strip(), holder.window)

        # Only the pop-up's page is asked about the invitation now.
        self.assertEqual(self.prompt(app, "private-invitation"), room)
        self.assertIsNone(self.prompt(app, "main"))

        app.invoke("test_answer_invitation")
        wait_until(lambda: popups() == [], "the invitation window to close", app=app)
        self.assertEqual(x11("focus").stdout.strip(), holder.window)

    def test_a_room_with_two_invited_opens_the_tall_window_and_the_restored_main_window_closes_it(self):
        app, holder = self.start_minimized()
        self.minimize(app)
        app.invoke("test_invitation", {"invited": 2})
        [popup] = wait_until(popups, "the invitation window", app=app)
        seen = describe(popup)
        self.assertEqual((seen["x"], seen["y"], seen["width"], seen["height"]),
                         (SCREEN[0] - 336 - 16, SCREEN[1] - 276 - 16, 336, 276))
        x11("restore", window_class(self.data_dir))
        self.wait_viewable(app)
        wait_until(lambda: popups() == [], "the invitation window to close", app=app)
        self.assertIsNotNone(self.prompt(app, "main"))
        # Minimized again, the same invitation pops up again.
        self.minimize(app)
        wait_until(popups, "the invitation window again", app=app)

    def test_nothing_pops_up_while_the_screen_saver_is_active(self):
        app, holder = self.start_minimized()
        for active in ("false", "true"):
            saver = subprocess.Popen([X11_TOOL, "screensaver", active], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)
            self.assertEqual(saver.stdout.readline().strip(), "ready")
            self.minimize(app)
            app.invoke("test_invitation", {"invited": 1})
            if active == "false":
                wait_until(popups, "the invitation window", app=app)
                x11("restore", window_class(self.data_dir))
                self.wait_viewable(app)
                wait_until(lambda: popups() == [], "the invitation window to close", app=app)
                app.invoke("test_answer_invitation")
            else:
                time.sleep(1.5)
                self.assertEqual(popups(), [])
            saver.stdin.close()
            saver.wait(timeout=LIMIT)
            saver.stdout.close()
        # The screen saver gone from the bus, nobody says it is active.
        wait_until(popups, "the invitation window once the screen saver has gone", app=app)

    def test_hidden_to_the_tray_nothing_pops_up(self):
        self.own_bus_name("org.kde.StatusNotifierWatcher")  # a panel that shows tray icons
        app, holder = self.start_minimized()
        app.invoke("set_close_action", {"action": "tray"})
        x11("close", window_class(self.data_dir))
        self.wait_viewable(app, False)
        app.invoke("test_invitation", {"invited": 1})
        time.sleep(1.5)
        self.assertEqual(popups(), [])


if __name__ == "__main__":
    unittest.main()
