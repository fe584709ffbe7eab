"""The command channel, the page origin and what the page may reach."""

import http.server
import threading
import unittest

from harness import ShellCase


class RecordingServer(http.server.ThreadingHTTPServer):
    def __init__(self):
        self.paths = []
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                outer.paths.append(self.path)
                self.send_response(200)
                self.end_headers()
                self.wfile.write(b"<p>foreign</p>")

            def log_message(self, *args):
                pass

        super().__init__(("127.0.0.1", 0), Handler)
        threading.Thread(target=self.serve_forever, daemon=True).start()

    @property
    def url(self):
        return "http://127.0.0.1:%d/" % self.server_address[1]


class Channel(ShellCase):
    def test_json_and_raw_calls_reach_the_back_end_and_come_back(self):
        app = self.start()
        app.wait_loaded()
        app.action("round-trip")
        result = app.report("round-trip")
        self.assertEqual(result["ping"], {"ok": "pong"})
        self.assertEqual(result["echo"], {"ok": {"text": 'grüße "quoted"', "n": 3}})
        self.assertEqual(result["noArgs"], {"ok": {}})
        self.assertEqual(result["fail"], {"error": {"expired": False, "message": "It failed"}})
        self.assertEqual(result["unknown"], {"error": "unknown command `Ping`"})
        # The application's own dispatcher answers behind the channel.
        view = result["preferences"]["ok"]
        self.assertEqual((view["server"], view["private_quiet"]), (view["official_server"], False))
        self.assertNotIn("close_action", view)
        self.assertTrue(result["badArgument"]["error"].startswith(
            "invalid args `action` for command `set_close_action`: "), result["badArgument"])
        self.assertEqual(result["raw"], {"ok": {"bytes": [0, 1, 2, 250, 255],
                                                "headers": {"pelnix-conversation": "c-1"}}})
        self.assertEqual(result["rawUnknown"], {"error": "unknown command `no_such_command`"})
        calls = [l for l in app.lines if l.get("call") in ("echo", "echo_raw")]
        self.assertEqual([(c["call"], c["window"], c["raw"]) for c in calls],
                         [("echo", "main", False), ("echo", "main", False), ("echo_raw", "main", True)])

    def test_the_page_cannot_leave_its_origin_or_open_windows(self):
        server = RecordingServer()
        self.addCleanup(server.shutdown)
        app = self.start()
        token = app.wait_loaded()["token"]
        for url in (server.url, "pelnix://elsewhere/index.html", "file:///etc/hostname"):
            app.action("navigate", url=url)
            app.report("navigate-asked")
        app.action("open-window", url="pelnix://localhost/index.html")
        self.assertEqual(app.report("open-window"), {"what": "open-window", "opened": False})
        # Connections go only to the command channel: neither an asset nor another host.
        for url in ("pelnix://localhost/index.html", server.url):
            mark = app.mark()
            app.action("fetch", url=url)
            self.assertIn("error", app.report("fetch", start=mark)["result"])
        # Nor is a form sent anywhere, the page's own origin included (a POST to the command
        # channel's path, as a navigation).
        app.action("submit-form", url="pelnix://localhost/.ipc/logout")
        self.assertEqual(app.report("submit-form")["directive"], "form-action")
        app.action("still-here")
        here = app.report("still-here")
        self.assertEqual((here["href"], here["token"]), ("pelnix://localhost/index.html", token))
        # A navigation inside the origin is let through; once it has loaded, the refused ones
        # before it were decided long ago.
        mark = app.mark()
        app.action("navigate", url="pelnix://localhost/index.html?again")
        again = app.report("loaded", start=mark)
        self.assertEqual(again["href"], "pelnix://localhost/index.html?again")
        self.assertEqual(server.paths, [])

    def test_the_media_scheme_answers_the_main_window_only(self):
        app = self.start()
        app.wait_loaded()
        app.action("media", window="main", src="pelnix-media://localhost/a")
        self.assertTrue(app.report("media")["loaded"])
        app.action("open-other", window="main")
        app.wait_loaded("other")
        mark = app.mark()
        app.action("media", window="other", src="pelnix-media://localhost/b")
        self.assertFalse(app.report("media", start=mark)["loaded"])
        media = [(l["media"], l["window"]) for l in app.lines if "media" in l]
        self.assertEqual(media, [("pelnix-media://localhost/a", "main")])


if __name__ == "__main__":
    unittest.main()
