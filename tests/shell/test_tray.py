"""The tray icon: a StatusNotifier item whose menu is reached over the session bus, as a panel
would reach it (the test runs in a session bus of its own). The icon counts as shown only while
the bus has a status-notifier watcher, which the panels that show such icons run; the test
stands in for one by owning its name."""

import os
import re
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from stand_in import Service  # noqa: E402
from harness import ICON, LIMIT, ShellCase, wait_until, window_class, x11

ITEM = "/org/ayatana/NotificationItem/pelnix"
WATCHER = "org.kde.StatusNotifierWatcher"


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
        self.own_bus_name(WATCHER)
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
        # The application's icon, as installed (and as the windows show it).
        with open(icon, "rb") as f, open(ICON, "rb") as installed:
            self.assertEqual(f.read(), installed.read())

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
        # A bus alone shows no icon: a panel that shows them runs the watcher on it.
        cases = [
            ("a panel that shows icons", True, {}, True),
            ("a session bus and no such panel", False, {}, False),
            ("no session bus", False, {"DBUS_SESSION_BUS_ADDRESS": "unix:path=" + self.tmp + "/no-bus"}, False),
        ]
        for what, host, env, available in cases:
            with self.subTest(what):
                release = self.own_bus_name(WATCHER) if host else (lambda: None)
                data_dir = os.path.join(self.tmp, what.replace(" ", "-"))
                app = self.start(data_dir=data_dir, env=env)
                app.wait_loaded()
                self.wait_viewable(app, data_dir=data_dir)
                self.assertEqual(app.invoke("preferences")["ok"].get("tray_available"), available)
                app.stop()
                release()

    def test_the_tray_follows_the_panel_and_closing_asks_while_there_is_none(self):
        app = self.start()
        app.wait_loaded()
        self.wait_viewable(app)
        app.invoke("set_close_action", {"action": "tray"})
        available = lambda: app.invoke("preferences")["ok"].get("tray_available")

        def close_asks():
            mark = app.mark()
            x11("close", window_class(self.data_dir))
            event = app.wait_for(lambda l: l.get("call") == "report" and l["args"].get("what") == "event"
                                 and l["args"].get("event") != "tray-available", "the page asked", start=mark)["args"]
            self.assertEqual((event["event"], event["payload"]), ("choose-close-action", None))
            self.assertTrue(self.main_info()[0], "the window stays")

        # No panel: hidden, the window would have no way back, so the page is asked instead.
        self.assertIs(available(), False)
        close_asks()
        # A panel comes: the window goes to the tray, and comes back from it.
        release = self.own_bus_name(WATCHER)
        wait_until(available, "the tray to count as shown", app=app)
        self.bus = wait_until(lambda: self._item_name(app), "the tray item on the bus", app=app)
        self.hide(app)
        self.click("Show Pelnix")
        self.wait_viewable(app)
        # It goes again.
        release()
        wait_until(lambda: available() is False, "the tray to count as gone", app=app)
        close_asks()

    def test_a_window_hidden_to_a_tray_whose_host_goes_shows_again(self):
        release = self.own_bus_name(WATCHER)
        app = self.start()
        app.wait_loaded()
        self.wait_viewable(app)
        app.invoke("set_close_action", {"action": "tray"})
        wait_until(lambda: app.invoke("preferences")["ok"].get("tray_available"), "the tray to count as shown", app=app)
        self.hide(app)
        # The panel restarts or crashes: its watcher leaves the bus, and the icon with it.
        mark = app.mark()
        release()
        self.wait_viewable(app)
        event = app.wait_for(lambda l: l.get("call") == "report" and l["args"].get("what") == "event"
                             and l["args"].get("event") == "tray-available", "the page told", start=mark)["args"]
        self.assertIs(event["payload"], False)

    def test_the_item_names_the_account_signed_in(self):
        service = Service("--seed", "demo")
        self.addCleanup(service.stop)
        config = os.path.join(self.tmp, "config")
        os.makedirs(config)
        self.own_bus_name(WATCHER)
        app = self.start(env={"XDG_CONFIG_HOME": config})
        app.wait_loaded()
        self.bus = wait_until(lambda: self._item_name(app), "the tray item on the bus", app=app)
        title = lambda: re.search(r"<'([^']*)'>", gdbus(
            "--dest", self.bus, "--object-path", ITEM, "--method", "org.freedesktop.DBus.Properties.Get",
            "org.kde.StatusNotifierItem", "Title")).group(1)
        self.assertEqual(title(), "Pelnix")
        signed_in = app.invoke("login", {"server": service.url, "handle": "alice", "password": "pelnix-alice",
                                         "register": False})
        self.assertIn("ok", signed_in)
        wait_until(lambda: title() == "Pelnix: alice", "the item to name the account", app=app)
        app.invoke("logout")
        wait_until(lambda: title() == "Pelnix", "the item to name no account", app=app)

    def test_exit_pelnix_runs_the_exit_task_once(self):
        app = self.start_with_tray("exit")
        self.click("Exit Pelnix")
        # A close with "exit" right after it (if the window is still there) starts no second task.
        x11("close", window_class(self.data_dir), check=False)
        self.assertEqual(app.wait_exit(), 0)
        self.assertEqual(len([l for l in app.lines if l.get("host") == "exit_task"]), 1)


if __name__ == "__main__":
    unittest.main()
