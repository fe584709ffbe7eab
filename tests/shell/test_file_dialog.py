"""The native file dialogs as the shell shows them: owned by the asking window, modal, the title,
the kind and the proposed name as asked, no overwrite confirmation, one item, a save dialog in
the user's download folder (else the home folder); the main loop keeps running while one is
open; a chosen file comes back as its local path, a cancel as nothing."""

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
        """Asks for a dialog and waits until it is on screen; a save dialog until it has also
        looked up the folder it was given (GTK does that in the background)."""
        mark = self.ask(app, **args)
        until = time.monotonic() + 90
        while time.monotonic() < until:
            probe = app.mark()
            app.process.stdin.write("dialog describe\n")
            app.process.stdin.flush()
            shown = app.wait_for(lambda l: "dialog" in l, "a dialog line", start=probe)["dialog"]
            if shown is not None and (shown["action"] != "save" or shown["folder"] or time.monotonic() > until - 60):
                return mark, shown
            time.sleep(0.1)
        self.fail("no dialog was shown")

    def user_folders(self, downloads=None, make=True):
        """An environment whose home is a fresh folder, with `downloads` (a folder under the home)
        as the download folder of the user's folder settings; made on disk when `make`."""
        home = os.path.join(self.tmp, "home")
        config = os.path.join(self.tmp, "config")
        os.makedirs(home, exist_ok=True)
        os.makedirs(config, exist_ok=True)
        if downloads is not None:
            pathlib.Path(config, "user-dirs.dirs").write_text('XDG_DOWNLOAD_DIR="$HOME/%s"\n' % downloads)
            if make:
                os.makedirs(os.path.join(home, downloads), exist_ok=True)
        return {"HOME": home, "XDG_CONFIG_HOME": config}

    def test_dialogs(self):
        env = self.user_folders("Fetched")
        app = self.start(env=env)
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
                folder = shown.pop("folder")
                self.assertEqual(shown, {"title": args["title"], "action": action, "name": name, "modal": True,
                                         "parent": "Pelnix", "overwrite_confirmation": False, "multiple": False})
                if action == "save":
                    self.assertEqual(folder, os.path.join(env["HOME"], "Fetched"))
                # The main loop answers calls while the dialog is open.
                self.assertEqual(app.invoke("ping"), {"ok": "pong"})
                mark = app.mark()
                self.answer(app, "cancel")
                self.assertEqual(app.report("invoked", start=mark)["result"], {"ok": None})

                mark, _ = self.open_dialog(app, **args)
                self.answer(app, "accept " + path)
                self.assertEqual(app.report("invoked", start=mark)["result"],
                                 {"ok": {"location": path, "local": True}})

    def test_a_save_dialog_without_a_download_folder_opens_at_home(self):
        cases = [("no download folder set", None, False), ("a download folder that is not there", "Gone", False)]
        for what, downloads, make in cases:
            with self.subTest(what):
                env = self.user_folders(downloads, make)
                app = self.start(data_dir=os.path.join(self.tmp, what), env=env)
                app.wait_loaded()
                mark, shown = self.open_dialog(app, kind="save", title="Save attachment", name="Notes.zip")
                self.assertEqual(shown["folder"], env["HOME"])
                self.answer(app, "cancel")
                self.assertEqual(app.report("invoked", start=mark)["result"], {"ok": None})
                app.stop()


if __name__ == "__main__":
    unittest.main()
