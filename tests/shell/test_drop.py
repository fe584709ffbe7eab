"""Files and folders dropped on the main window."""

import os
import pathlib
import unittest

from harness import ShellCase, window_class, x11


class Drop(ShellCase):
    def drop(self, app, *paths):
        mark = app.mark()
        x11("drag", window_class(self.data_dir), *(pathlib.Path(p).as_uri() for p in paths))
        return mark

    def test_single_items_are_kept_and_announced_and_several_are_refused(self):
        app = self.start()
        app.wait_loaded()
        self.wait_viewable(app)
        document = os.path.join(self.tmp, "Grüße 1.txt")
        pathlib.Path(document).write_text("x")
        folder = os.path.join(self.tmp, "Photos")
        os.mkdir(folder)

        for path, name in ((document, "Grüße 1.txt"), (folder, "Photos")):
            mark = self.drop(app, path)
            event = app.report("event", start=mark)
            self.assertEqual(event["event"], "attachment-drop")
            self.assertEqual(event["payload"]["name"], name)
            kept = app.invoke("test_dropped_item")["ok"]
            self.assertEqual(kept, {"ticket": event["payload"]["ticket"], "path": path})

        mark = self.drop(app, document, folder)
        event = app.report("event", start=mark)
        self.assertEqual((event["event"], event["payload"]),
                         ("attachment-drop-error", "Drop one file or folder at a time."))
        # The folder dropped before is still the one held.
        self.assertEqual(app.invoke("test_dropped_item")["ok"]["path"], folder)


if __name__ == "__main__":
    unittest.main()
