"""Pictures and videos in a conversation, through the "pelnix-media" scheme, in the real page
and engine: alice (through the stand-in service's own routes) sets an avatar and shares a PNG,
two short videos, a WebM (VP8) and an MP4 (H.264), and a WebM that is no video at all with bob;
bob, in the application, sees alice's avatar decoded and the picture drawn at the size it is shown
(not its own), whole when he opens it; each video plays after one click on "Play video", and the
broken one says that it cannot be played while its card still offers to save it.

A pasted image reaches the commands as a raw body through the same page channel.

The videos are made for the test with GStreamer (which WebKitGTK plays media with), large enough
that the page reads each in more than one window.
"""

import hashlib
import json
import os
import sys
import unittest
import urllib.request
import uuid
import zlib
import struct

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from gst import encoded  # noqa: E402
from harness import DRAWN_PICTURE, ShellCase, wait_until
from webdriver import Browser

PELNIX = os.environ["PELNIX_APP"]
CHUNK = 1024 * 1024


def png(width, height, rgb, right=None):
    """A PNG of one colour, or with its right half `right`."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    half = width // 2
    row = b"\0" + bytes(rgb) * half + bytes(right or rgb) * (width - half)
    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(row * height))
            + chunk(b"IEND", b""))


def turned_jpeg(directory, width, height, left, right, orientation):
    """A JPEG stored `width` x `height` (left half `left`, right half `right`) whose Exif block
    says to show it turned by `orientation` (6: a quarter clockwise, as a phone held upright
    writes it)."""
    source = os.path.join(directory, "halves.png")
    with open(source, "wb") as f:
        f.write(png(width, height, left, right))
    jpeg = encoded(os.path.join(directory, "halves.jpg"), "filesrc location=%s ! pngdec ! videoconvert ! "
                   "jpegenc quality=95 ! filesink location=%s" % (source, os.path.join(directory, "halves.jpg")))
    tiff = b"MM\0\x2a" + struct.pack(">I", 8) + struct.pack(">HHHIHH", 1, 0x0112, 3, 1, orientation, 0) + b"\0" * 4
    exif = b"Exif\0\0" + tiff
    return jpeg[:2] + b"\xff\xe1" + struct.pack(">H", len(exif) + 2) + exif + jpeg[2:]


# Noise compresses badly: either clip is about 1.7 MB for 3 s. 4:2:0, as cameras record.
NOISE = "videotestsrc num-buffers=%d pattern=snow ! video/x-raw,format=I420,width=320,height=240,framerate=30/1"


def webm(path, seconds=3):
    """A VP8 video in WebM."""
    return encoded(path, NOISE % (seconds * 30) + " ! vp8enc target-bitrate=4000000 deadline=1 ! webmmux "
                   "! filesink location=%s" % path)


def mp4(path, seconds=3):
    """An H.264 video (High profile, 4:2:0) in MP4, as phones and cameras send them."""
    return encoded(path, NOISE % (seconds * 30) + " ! x264enc bitrate=4000 ! mp4mux ! filesink location=%s" % path)


class Api:
    """The stand-in service's routes as one account uses them."""

    def __init__(self, base, handle, password):
        self.base = base.rstrip("/")
        session = self.call("POST", "/v1/login", {"handle": handle, "password": password})
        self.token = session["token"]
        self.user = session["user"]

    def call(self, method, path, body=None, raw=None, content_type="application/json"):
        data = raw if raw is not None else (None if body is None else json.dumps(body).encode())
        headers = {"Content-Type": content_type}
        if getattr(self, "token", None):
            headers["Authorization"] = "Bearer " + self.token
        req = urllib.request.Request(self.base + path, data=data, method=method, headers=headers)
        with urllib.request.urlopen(req, timeout=30) as response:
            text = response.read()
            return json.loads(text) if text else None

    def share(self, conversation, name, content):
        attachment = {"id": str(uuid.uuid4()), "name": name, "kind": "file", "size": len(content),
                      "sha256": hashlib.sha256(content).hexdigest()}
        self.call("POST", "/v1/conversations/%s/uploads" % conversation, attachment)
        for offset in range(0, len(content), CHUNK):
            self.call("PUT", "/v1/files/%s/chunks/%d" % (attachment["id"], offset),
                      raw=content[offset:offset + CHUNK], content_type="application/octet-stream")
        self.call("POST", "/v1/files/%s/complete" % attachment["id"])
        return attachment


class MediaInThePage(ShellCase):
    def setUp(self):
        super().setUp()
        self.serve("--seed", "demo")

    def test_pictures_decode_and_a_video_plays(self):
        alice = Api(self.service.url, "alice", "pelnix-alice")
        bob_id = Api(self.service.url, "bob", "pelnix-bob").user["id"]
        conversation = alice.call("POST", "/v1/conversations", {"kind": "direct", "contact_id": bob_id})["id"]
        alice.call("PUT", "/v1/profiles/me/images/avatar", raw=png(64, 64, (200, 40, 40)),
                   content_type="image/png")
        # Twice as wide as the timeline draws pictures: it is decoded at half its size.
        alice.share(conversation, "picture.png", png(720, 400, (20, 120, 220)))
        # Stored 400 x 200, shown upright 200 x 400: its stored left half is its top.
        red, blue = (220, 40, 40), (30, 60, 220)
        alice.share(conversation, "portrait.jpg", turned_jpeg(self.tmp, 400, 200, red, blue, 6))
        videos = ("clip.mp4", mp4), ("clip.webm", webm)
        for name, make in videos:
            video = make(os.path.join(self.tmp, name))
            self.assertGreater(len(video), CHUNK, name)
            alice.share(conversation, name, video)
        alice.share(conversation, "broken.webm", bytes(range(256)) * 400)

        env = dict(os.environ, PELNIX_DATA_DIR=os.path.join(self.tmp, "bob"), XDG_CONFIG_HOME=self.config_home)
        b = Browser(PELNIX, env)
        self.addCleanup(b.close)
        b.find("[data-test=sign-in]", what="the page (is ui/dist built? scripts/test builds it)")
        b.type("[data-test=sign-in-server]", self.service.url)
        b.type("[data-test=sign-in-handle]", "bob")
        b.type_secret("[data-test=sign-in-password]", "pelnix-bob")
        b.click("[data-test=sign-in-submit]")
        row = b.find("[data-test=conversation-row]", text="broken.webm")

        # Alice's avatar in the list: a profile image through the scheme.
        avatar = b.find(".avatar img", within=row)
        size = wait_until(lambda: b.script(
            "const i = arguments[0]; return i.complete && i.naturalWidth ? [i.naturalWidth, i.naturalHeight] : null;",
            {"element-6066-11e4-a52e-4f735466cecf": avatar}), "alice's avatar to decode")
        self.assertEqual(size, [64, 64])

        b.click(element=row)
        picture = b.find("[data-test=attachment-image]")
        scale = b.script("return window.devicePixelRatio;")
        drawn = wait_until(lambda: b.script(DRAWN_PICTURE, {"element-6066-11e4-a52e-4f735466cecf": picture}),
                           "the picture to be drawn")
        self.assertEqual(drawn["shown"], [360, 200])
        self.assertEqual(drawn["size"], [round(360 * scale), round(200 * scale)])
        for got, want in zip(drawn["pixel"], (20, 120, 220)):
            self.assertAlmostEqual(got, want, delta=2)
        self.assertEqual(b.script("return arguments[0].getAttribute('aria-label');",
                                  {"element-6066-11e4-a52e-4f735466cecf": picture}), "picture.png")

        # A photo taken upright: a portrait box, drawn the right way up.
        portrait = b.find("[data-test=attachment-image][aria-label='portrait.jpg']")
        element = {"element-6066-11e4-a52e-4f735466cecf": portrait}
        wait_until(lambda: b.script(DRAWN_PICTURE, element), "the portrait photo to be drawn")
        turned = b.script(
            "const c = arguments[0], copy = document.createElement('canvas');"
            "copy.width = c.width; copy.height = c.height;"
            "const g = copy.getContext('2d'); g.drawImage(c, 0, 0);"
            "const at = (y) => [...g.getImageData(c.width >> 1, y, 1, 1).data].slice(0, 3);"
            "return {shown: [c.clientWidth, c.clientHeight], top: at(c.height >> 2), bottom: at((3 * c.height) >> 2)};",
            element)
        self.assertEqual(turned["shown"], [140, 280])
        for got, want in zip(turned["top"] + turned["bottom"], red + blue):
            self.assertAlmostEqual(got, want, delta=24)

        # A click opens the whole picture, at its own size.
        b.click("[data-test=attachment-open]")
        full = b.find("[data-test=picture-full]")
        size = wait_until(lambda: b.script(
            "const i = arguments[0]; return i.complete && i.naturalWidth ? [i.naturalWidth, i.naturalHeight] : null;",
            {"element-6066-11e4-a52e-4f735466cecf": full}), "the whole picture to decode")
        self.assertEqual(size, [720, 400])
        b.click("[data-test=picture-dialog] [aria-label=Close]")
        wait_until(lambda: b.first("[data-test=picture-dialog]") is None, "the picture to close")

        # One click: the page starts the player itself once it can play.
        for name, _ in videos:
            with self.subTest(video=name):
                message = b.find("[data-test=message]", text=name)
                # On screen first, as a person scrolls to it: the pictures above take their room.
                b.script("arguments[0].scrollIntoView({block: 'center'});", {"element-6066-11e4-a52e-4f735466cecf": message})
                b.click("[data-test=attachment-play]", within=message)
                player = b.find("[data-test=attachment-video]", within=message, limit=60)
                element = {"element-6066-11e4-a52e-4f735466cecf": player}
                state = wait_until(lambda: b.script(
                    "const v = arguments[0]; return v.error ? {error: v.error.code} : "
                    "(v.currentTime > 1 ? {time: v.currentTime, width: v.videoWidth, ready: v.readyState, "
                    "duration: v.duration} : null);", element), name + " to play past its first second")
                self.assertNotIn("error", state)
                self.assertEqual(state["width"], 320)
                self.assertGreaterEqual(state["ready"], 2)
                self.assertAlmostEqual(state["duration"], 3, delta=0.2)

        # A file the engine cannot read as a video says so, and can still be saved.
        broken = b.find("[data-test=message]", text="broken.webm")
        b.click("[data-test=attachment-play]", within=broken)
        note = b.find("[data-test=attachment-video-broken]", within=broken, limit=60)
        self.assertEqual(b.text(note), "This video cannot be played here. Save it to watch it.")
        self.assertIsNone(b.first("[data-test=attachment-video]", within=broken))
        self.assertIsNotNone(b.first("[data-test=attachment-save]", within=broken))


class PastedImagesThroughTheChannel(ShellCase):
    def test_the_page_checks_a_pasted_image_as_a_raw_body(self):
        app = self.start()
        app.wait_loaded()
        cases = [
            (list(png(3, 2, (1, 2, 3))), "check_pasted_image", {}, {"ok": "image/png"}),
            (list(b"hello"), "check_pasted_image", {},
             {"error": {"expired": False, "message": "Choose a PNG, JPEG, WebP, GIF or BMP image."}}),
            (list(png(3, 2, (1, 2, 3))), "paste_image", {},
             {"error": {"expired": False, "message": "Open a normal chat before pasting an image"}}),
            (list(png(3, 2, (1, 2, 3))), "paste_image", {"pelnix-conversation": str(uuid.uuid4())},
             {"error": {"expired": False, "message": "Sign in to continue"}}),
        ]
        for body, name, headers, expected in cases:
            mark = app.mark()
            app.action("invoke-raw", name=name, bytes=body, headers=headers)
            self.assertEqual(app.report("invoked-raw", start=mark)["result"], expected, name)


if __name__ == "__main__":
    unittest.main()
