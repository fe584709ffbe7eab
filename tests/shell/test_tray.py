"""The tray icon: a StatusNotifier item whose menu is reached over the session bus, as a panel
would reach it (the test runs in a session bus of its own)."""

import re
import subprocess
import unittest

from harness import LIMIT, ShellCase, wait_until, window_class, x11

ITEM = "/org/ayatana/NotificationItem/pelnix"


def gdbus(*args):
    return subprocess.run(["gdbus", "call", "--session", *args], capture_output=True, text=True,
                          check=True, timeout=LIMIT).stdout


def bus_name_of(pid):
    names = re.findall(r"':1\.\d+'", gdbus("--dest", "org.freedesktop.DBus", "--object-path",
                                           "/org/freedesktop/DBus", "--method",
                                           "org.freedesktop.DBus.ListNames"))
    for quoted in names:
        name = quoted.strip("'")
        try:
            owner = gdbus("--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus",
                          "--method", "org.freedesktop.DBus.GetConnectionUnixProcessID", name)
        except subprocess.CalledProcessError:
            continue
        if re.search(r"uint32 (\d+)", owner).group(1) == str(pid):
            return name
    return None


class Tray(ShellCase):
    def start_with_tray(self, close_action=None):
        app = self.start()
        app.wait_loaded()
        self.wait_viewable(app)
        if close_action:
            app.invoke("set_close_action", {"action": close_action})
        self.bus = wait_until(lambda: self._item_name(app), "the tray item on the bus", app=app)
        return app

    def _item_name(self, app):
        name = bus_name_of(app.process.pid)
        if name is None:
            return None
        try:
            gdbus("--dest", name, "--object-path", ITEM, "--method",
                  "org.freedesktop.DBus.Properties.Get", "org.kde.StatusNotifierItem", "Id")
        except subprocess.CalledProcessError:
            return None
        return name

    def menu(self):
        layout = gdbus("--dest", self.bus, "--object-path", ITEM + "/Menu", "--method",
                       "com.canonical.dbusmenu.GetLayout", "--", "0", "-1", "@as []")
        return [(int(i), label) for i, label in re.findall(r"<\((\d+), \{'label': <'([^']*)'>", layout)]

    def click(self, label):
        item = dict((text, i) for i, text in self.menu())[label]
        gdbus("--dest", self.bus, "--object-path", ITEM + "/Menu", "--method",
              "com.canonical.dbusmenu.Event", "--", str(item), "clicked", "<0>", "0")

    def hide(self, app):
        x11("close", window_class(self.data_dir))
        self.wait_viewable(app, False)

    def test_the_item_shows_the_icon_and_the_two_entries(self):
        self.start_with_tray()
        self.assertEqual([label for _, label in self.menu()], ["Show Pelnix", "Exit Pelnix"])
        properties = gdbus("--dest", self.bus, "--object-path", ITEM, "--method",
                           "org.freedesktop.DBus.Properties.GetAll", "org.kde.StatusNotifierItem")
        self.assertIn("'Title': <'Pelnix'>", properties)
        self.assertIn("'Status': <'Active'>", properties)
        icon = re.search(r"'IconName': <'([^']*)'>", properties).group(1)
        with open(icon, "rb") as f:
            self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")

    def test_show_pelnix_and_the_secondary_activation_bring_the_window_back(self):
        app = self.start_with_tray("tray")
        self.hide(app)
        self.click("Show Pelnix")
        self.wait_viewable(app)
        self.hide(app)
        gdbus("--dest", self.bus, "--object-path", ITEM, "--method",
              "org.kde.StatusNotifierItem.SecondaryActivate", "0", "0")
        self.wait_viewable(app)

    def test_preferences_tell_whether_a_tray_icon_can_be_shown(self):
        # Without a session bus no panel can learn of the icon, so the page must not offer it.
        for env, available in (({}, True), ({"DBUS_SESSION_BUS_ADDRESS": "unix:path=" + self.tmp + "/no-bus"}, False)):
            with self.subTest(available=available):
                data_dir = "%s/%s" % (self.tmp, available)
                app = self.start(data_dir=data_dir, env=env)
                app.wait_loaded()
                self.wait_viewable(app, data_dir=data_dir)
                self.assertEqual(app.invoke("preferences")["ok"].get("tray_available"), available)
                app.stop()

    def test_exit_pelnix_runs_the_exit_task_once(self):
        app = self.start_with_tray("exit")
        self.click("Exit Pelnix")
        # A close with "exit" right after it (if the window is still there) starts no second task.
        x11("close", window_class(self.data_dir), check=False)
        self.assertEqual(app.wait_exit(), 0)
        self.assertEqual(len([l for l in app.lines if l.get("host") == "stop_private_runtime"]), 1)


if __name__ == "__main__":
    unittest.main()
