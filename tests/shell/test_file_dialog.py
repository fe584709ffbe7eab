"""The native file dialogs as the shell shows them: owned by the asking window, modal, the title,
the kind and the proposed name as asked, no overwrite confirmation, one item; the main loop keeps
running while one is open; a chosen file comes back as its local path, a cancel as nothing."""

import os
import pathlib
import time
import unittest

from harness import ShellCase


class FileDialog(ShellCase):
    def ask(self, app, **args):
        mark = app.mark()
        app.action("invoke", name="test_file_dialog", args=dict(args, owner="main"))
        return mark

    def answer(self, app, line):
        mark = app.mark()
        app.process.stdin.write("dialog " + line + "\n")
        app.process.stdin.flush()
        return app.wait_for(lambda l: "dialog" in l, "the dialog", start=mark)["dialog"]

    def open_dialog(self, app, **args):
        """Asks for a dialog and waits until it is on screen."""
        mark = self.ask(app, **args)
        until = time.monotonic() + 90
        while time.monotonic() < until:
            probe = app.mark()
            app.process.stdin.write("dialog describe\n")
            app.process.stdin.flush()
            shown = app.wait_for(lambda l: "dialog" in l, "a dialog line", start=probe)["dialog"]
            if shown is not None:
                return mark, shown
            time.sleep(0.1)
        self.fail("no dialog was shown")

    def test_dialogs(self):
        app = self.start()
        app.wait_loaded()
        self.wait_viewable(app)
        chosen = os.path.join(self.tmp, "report.txt")
        pathlib.Path(chosen).write_text("x")
        folder = os.path.join(self.tmp, "Photos")
        os.mkdir(folder)

        cases = [
            (dict(kind="open-file", title="Share a file"), "open", chosen, ""),
            (dict(kind="open-folder", title="Share a folder"), "select-folder", folder, ""),
            (dict(kind="save", title="Save attachment", name="Notes.zip"), "save",
             os.path.join(self.tmp, "Notes.zip"), "Notes.zip"),
        ]
        for args, action, path, name in cases:
            with self.subTest(args["title"]):
                # "describe" answered nothing; the dialog is still open, and cancelled here.
                mark, shown = self.open_dialog(app, **args)
                self.assertEqual(shown, {"title": args["title"], "action": action, "name": name, "modal": True,
                                         "parent": "Pelnix", "overwrite_confirmation": False, "multiple": False})
                # The main loop answers calls while the dialog is open.
                self.assertEqual(app.invoke("ping"), {"ok": "pong"})
                mark = app.mark()
                self.answer(app, "cancel")
                self.assertEqual(app.report("invoked", start=mark)["result"], {"ok": None})

                mark, _ = self.open_dialog(app, **args)
                self.answer(app, "accept " + path)
                self.assertEqual(app.report("invoked", start=mark)["result"],
                                 {"ok": {"location": path, "local": True}})


if __name__ == "__main__":
    unittest.main()
