"""A screen smaller than the window: the window shrinks to the work area and stays usable."""

import subprocess
import unittest

from harness import ShellCase, x11, window_class


class SmallScreen(ShellCase):
    def test_the_window_is_fitted_into_the_work_area(self):
        app = self.start()
        app.wait_loaded()
        self.wait_viewable(app)
        viewable, x, y, width, height = self.main_info()
        # The Xvfb screen of this suite is 1024 by 500 and has no window manager, so no frame.
        self.assertEqual((width, height), (1024, 500))
        self.assertEqual((x, y), (0, 0))
        window = x11("find", window_class(self.data_dir)).stdout.strip()
        hints = subprocess.run(["xprop", "-id", window, "WM_NORMAL_HINTS"], capture_output=True,
                               text=True, check=True).stdout
        # The minimum height drops below 550 to the height that fits; the width keeps 480.
        self.assertIn("minimum size: 480 by 500", hints)


if __name__ == "__main__":
    unittest.main()
