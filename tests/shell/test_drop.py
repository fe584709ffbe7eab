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

    def events(self, app, mark, last):
        """The page's events from `mark` up to and including the first `last` one."""
        end = app.wait_for(lambda l: l.get("call") == "report" and l["args"].get("what") == "event"
                           and l["args"]["event"] == last, last, start=mark)
        with app._new:
            lines = app.lines[mark:app.lines.index(end) + 1]
        return [l["args"] for l in lines if l.get("call") == "report" and l["args"].get("what") == "event"]

    def test_the_page_hears_a_drag_come_over_the_window_and_leave_before_the_drop(self):
        app = self.start()
        app.wait_loaded()
        self.wait_viewable(app)
        document = os.path.join(self.tmp, "a.txt")
        pathlib.Path(document).write_text("x")
        mark = self.drop(app, document)
        events = self.events(app, mark, "attachment-drop")
        self.assertEqual([(e["event"], e["payload"]) for e in events[:-1]],
                         [("attachment-drag", True), ("attachment-drag", False)])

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
            event = self.events(app, mark, "attachment-drop")[-1]
            self.assertEqual(event["payload"]["name"], name)
            kept = app.invoke("test_dropped_item")["ok"]
            self.assertEqual(kept, {"ticket": event["payload"]["ticket"], "path": path})

        mark = self.drop(app, document, folder)
        event = self.events(app, mark, "attachment-drop-error")[-1]
        self.assertEqual(event["payload"], "Drop one file or folder at a time.")
        # The folder dropped before is still the one held.
        self.assertEqual(app.invoke("test_dropped_item")["ok"]["path"], folder)


if __name__ == "__main__":
    unittest.main()
