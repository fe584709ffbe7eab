"""Start-up: the data directory, the main window and the page in it."""

import json
import os
import subprocess
import unittest

from harness import APP, APP_ID, ICON, LIMIT, ShellCase, wait_until, window_class, x11


class StartUp(ShellCase):
    def test_shows_the_page_in_the_centred_main_window(self):
        app = self.start()
        loaded = app.wait_loaded()
        self.assertEqual(loaded["href"], "pelnix://localhost/index.html")
        self.assertEqual(loaded["window"], "main")
        # The inline script of the page would have reported before the page's own script did.
        self.assertFalse([l for l in app.lines if l.get("call") == "report"
                          and l["args"].get("what") == "inline-script-ran"])
        self.wait_viewable(app)
        viewable, x, y, width, height = self.main_info()
        self.assertEqual((width, height), (1190, 790))
        self.assertEqual((x, y), ((1280 - 1190) // 2, (1024 - 790) // 2))

    def test_the_main_window_is_found_by_its_data_directory_and_shown_under_the_desktop_entry(self):
        app = self.start()
        app.wait_loaded()
        self.wait_viewable(app)
        seen = json.loads(x11("describe", x11("find", window_class(self.data_dir)).stdout.strip()).stdout)
        # WM_CLASS: the instance name is the class a second start looks for (the form earlier
        # versions used for both strings, so they are found too); the class name is the desktop
        # entry's StartupWMClass, by which a dock shows the window under the entry's icon.
        self.assertEqual(seen["wm_class"], [window_class(self.data_dir), APP_ID])
        self.assertEqual(seen["icon"], x11("icon-of", ICON).stdout.strip())

    def test_creates_the_data_directory_and_the_web_view_folder(self):
        nested = os.path.join(self.tmp, "a", "b", "data")
        app = self.start(nested)
        app.wait_loaded()
        backend = app.wait_for(lambda l: "backend" in l, "the back end")
        self.assertEqual(backend["backend"], nested)
        self.assertTrue(os.path.isdir(os.path.join(nested, "webview")))
        self.assertTrue(os.path.isfile(os.path.join(nested, "instance.lock")))

    def test_a_relative_data_directory_is_made_absolute_without_resolving_links(self):
        os.makedirs(os.path.join(self.tmp, "real"))
        os.symlink("real", os.path.join(self.tmp, "link"))
        environment = dict(os.environ, PELNIX_DATA_DIR="link/./data")
        process = subprocess.Popen([APP], cwd=self.tmp, env=environment, stdout=subprocess.PIPE,
                                   stderr=subprocess.DEVNULL, stdin=subprocess.PIPE, text=True)
        self.addCleanup(process.wait)
        self.addCleanup(process.terminate)
        first = process.stdout.readline()
        self.assertIn('"backend":"%s/link/./data"' % self.tmp, first)
        # The window class names the directory by its canonical path.
        real_class = window_class(os.path.join(self.tmp, "real", "data"))
        wait_until(lambda: x11("find", real_class, check=False).returncode == 0,
                   "the window under the class of the canonical path")

    def test_an_empty_data_directory_fails_start_up(self):
        environment = dict(os.environ, PELNIX_DATA_DIR="")
        result = subprocess.run([APP], env=environment, capture_output=True, text=True,
                                timeout=LIMIT)
        self.assertEqual(result.returncode, 1)
        self.assertIn("PELNIX_DATA_DIR is set but empty.", result.stderr)
        self.assertNotIn("backend", result.stdout)

    def test_without_a_display_the_application_cannot_start(self):
        environment = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        environment["PELNIX_DATA_DIR"] = self.data_dir
        result = subprocess.run([APP], env=environment, capture_output=True, text=True,
                                timeout=LIMIT)
        self.assertEqual(result.returncode, 1)
        self.assertIn("Could not start Pelnix", result.stderr)
        self.assertFalse(os.path.exists(self.data_dir))  # set-up never ran


if __name__ == "__main__":
    unittest.main()
