#!/usr/bin/env python3
"""Fills the stand-in chat service (tools/fake-service, started with --test-controls) through its
HTTP API with the history of a long-time user and beside it a small account
(bench/years/README.md).

    bench/years/seed.py URL [--contacts N] [--conversations N] [--messages N] [--seed S]

The long-time account ("years") has 2,000 conversations: a direct one with each of its contacts
(400 by default), 50 groups of 50 members and small groups for the rest, with a few messages each
spread over three years, three recent conversations of exactly 30 messages, and the direct
conversation with "dana" of 20,000 messages over the same three years: short and long texts,
quotes, recalls, files and pictures. The small account ("few") has three small conversations.
Every message is sent through the service's own routes in the order of its time; the service's
clock is shifted to each message's time before it is sent (the clock control under /_test/) and
put back at the end. Everything is read up to the end but for a few conversations.

As a module, `seed(url)` returns a `Seeded` that tells the runner what is where.
"""

import argparse
import base64
import hashlib
import os
import random
import struct
import sys
import tempfile
import time
import urllib.parse
import uuid
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "fake-service",
                                "tests"))
from support import Client  # noqa: E402
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "support"))
from gst import encoded  # noqa: E402

DAY_MS = 24 * 60 * 60 * 1000
YEARS_MS = 3 * 365 * DAY_MS
PASSWORD = "years-password-1"
BIG = "years"
SMALL = "few"
PARTNER = "dana"
PARTNER_OF_PICTURES = "pia"
# The filter's query in the runner; a few titles carry it so that each of its prefixes matches
# something.
QUERY = "garden"

FIRST = ("anna", "ben", "carla", "david", "elif", "farid", "greta", "hugo", "ines", "jonas", "kira",
         "lars", "mona", "nils", "olga", "paul", "rosa", "sven", "tara", "umut", "vera", "wim",
         "xenia", "yusuf", "zoe", "alma", "boris", "cleo", "dario", "edith")
LAST = ("berg", "costa", "dahl", "eder", "fink", "gross", "horn", "ivanov", "jung", "klein",
        "lind", "moser", "nowak", "ortiz", "park", "quinn", "roth", "sato", "thal", "ungar")
WORDS = ("garden", "gardeners", "garage", "gallery", "game night", "gala", "gamma", "board",
         "book club", "climbing", "choir", "design", "family", "football", "hiking", "kitchen",
         "language", "movie", "neighbours", "office", "parents", "project", "running", "school",
         "study", "team", "travel", "volunteers", "weekend", "yoga", "band", "cycling", "chess")
SHORT = ("ok", "Thanks!", "See you soon", "On my way", "Sounds good to me", "Can you call me later?",
         "Did you see the news today?", "I'll be there at seven", "Haha, yes", "Not sure yet",
         "Let me check and get back to you", "Happy birthday!", "Good night", "Where are you?",
         "Running ten minutes late, sorry", "That was a great evening", "Sure, why not",
         "Could you send me the address?", "Lunch tomorrow?", "Got it, thanks")
SENTENCES = ("We went through the plans again last night and agreed that the second option is better.",
             "The train was late again, so I only got home after ten and could not call you back.",
             "I found the photos from the trip; some of them are really good, I will share them.",
             "My sister says hello and asks whether you still have the book she lent you in spring.",
             "The meeting moved to Thursday afternoon, which suits me better anyway.",
             "If the weather holds we could take the bikes out to the lake on Sunday morning.",
             "I read the article you sent; the part about the old harbour surprised me most.",
             "Work has been busy, the release slipped twice and everyone is a bit tired of it.")
FILES = ("report.pdf", "notes.txt", "budget.xlsx", "tickets.pdf", "recipe.docx", "slides.odp",
         "contract.pdf", "map.gpx", "invoice.pdf", "playlist.m3u")


class Api:
    """One keep-alive connection to the service (the service's own test client), with the
    bearer token given per call."""

    def __init__(self, url):
        self.client = Client(urllib.parse.urlsplit(url).port)
        self.client.conn.timeout = 120
        self.requests = 0

    def call(self, method, path, body=None, token=None, raw=None):
        self.client.token = token
        self.requests += 1
        return self.client.ok(method, path, body, raw)

    def clock_at(self, at_ms):
        """Shifts the service's clock so that its time is `at_ms` now."""
        self.call("POST", "/_test/clock", {"shift_ms": at_ms - int(time.time() * 1000)})


def png_file(width, height, rows):
    """A PNG file of RGB `rows` (each with its filter byte first)."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b"")


def png(width, height, colour):
    """A PNG picture of a gradient in `colour` (an (r, g, b) tuple)."""
    rows = b"".join(b"\0" + b"".join(bytes(((colour[0] + 3 * x) % 256, (colour[1] + 3 * y) % 256, colour[2]))
                                     for x in range(width)) for y in range(height))
    return png_file(width, height, rows)


# Noise of 5 bits over a vertical gradient: PNG's deflate keeps about two thirds of the raw bytes,
# as it does for a photo; a JPEG of it is about as large as a photo of the same size.
NOISE_BITS = 0x1F
BATCH_BYTES = 10 * 1024 * 1024
GRADIENT = [bytes((level + (b & NOISE_BITS)) & 0xFF for b in range(256)) for level in range(0, 224, 4)]


def photo_rows(width, height, rng):
    """RGB rows of a picture of `width` by `height`, each without its PNG filter byte."""
    noise = rng.randbytes(width * 3 * height)
    line = width * 3
    return [noise[y * line:(y + 1) * line].translate(GRADIENT[y * len(GRADIENT) // height]) for y in range(height)]


def photo_jpeg(width, height, rows, work):
    raw = os.path.join(work, "photo.rgb")
    with open(raw, "wb") as f:
        f.write(b"".join(rows))
    out = os.path.join(work, "photo.jpg")
    return encoded(out, "filesrc location=%s ! rawvideoparse width=%d height=%d format=rgb framerate=1/1 "
                   "! videoconvert ! jpegenc quality=88 ! filesink location=%s" % (raw, width, height, out))


def photos(rng, count, work):
    """`count` distinct pictures, (name's extension, bytes): landscape and portrait, from 320 pixels
    wide up to 1600 by 1200, two of three PNG and the rest JPEG."""
    out = []
    for n in range(count):
        width = 1600 if n == 0 else rng.randrange(320, 1601, 16)
        height = width * 3 // 4
        if n % 5 == 4:
            width, height = height, width
        rows = photo_rows(width, height, rng)
        if n % 3 == 2:
            out.append(("jpg", photo_jpeg(width, height, rows, work)))
        else:
            out.append(("png", png_file(width, height, b"".join(b"\0" + r for r in rows))))
    return out


def seed_pictures(api, out, rng, pictures=1000, files=500, distinct=40, log=None):
    """The long-time account's conversation with "pia": `pictures` pictures (`distinct` different
    ones, each shared many times) and `files` small files among a few texts, over the last
    weeks, all read; through the service's bulk route."""
    say = log or (lambda text: None)
    now = int(time.time() * 1000)
    with tempfile.TemporaryDirectory(prefix="pelnix-photos-") as work:
        made = photos(rng, distinct, work)
    say("%d distinct pictures made, %.0f MB" % (len(made), sum(len(b) for _, b in made) / 1e6))
    # The service takes at most 20 MiB a request: a few pictures go with the messages that show
    # them, one batch after another (each batch a stretch of the conversation's time).
    groups, size = [[]], 0
    for n, (_, data) in enumerate(made):
        if size + len(data) > BATCH_BYTES and groups[-1]:
            groups.append([])
            size = 0
        groups[-1].append(n)
        size += len(data)
    files_blobs = {"file-%d" % n: base64.b64encode(rng.randbytes(rng.randint(500, 4000))).decode() for n in range(10)}
    kinds = ["picture"] * pictures + ["file"] * files
    rng.shuffle(kinds)
    first = "pictures begin %s" % uuid.UUID(int=rng.getrandbits(128)).hex[:8]
    start = now - 20 * DAY_MS
    step = (20 * DAY_MS - 2 * 60 * 60 * 1000) // (len(kinds) + 1)
    answer = api.call("POST", "/_test/bulk", {
        "accounts": [{"handle": PARTNER_OF_PICTURES, "password": PASSWORD}],
        "contacts": [[BIG, PARTNER_OF_PICTURES]],
        "conversations": [{"kind": "direct", "members": [BIG, PARTNER_OF_PICTURES], "created_at": start - 1000}],
        "messages": [{"conversation": 0, "sender": PARTNER_OF_PICTURES, "created_at": start, "text": first}]})
    cid = answer["conversations"][0]
    for k, group in enumerate(groups):
        messages = []
        for n in range(k * len(kinds) // len(groups), (k + 1) * len(kinds) // len(groups)):
            if kinds[n] == "picture":
                pick = rng.choice(group)
                attachment = {"name": "photo-%d.%s" % (n, made[pick][0]), "kind": "file", "blob": "photo-%d" % pick}
            else:
                attachment = {"name": "%d-%s" % (n, rng.choice(FILES)), "kind": "file",
                              "blob": "file-%d" % rng.randrange(10)}
            messages.append({"conversation": cid, "sender": BIG if rng.random() < 0.4 else PARTNER_OF_PICTURES,
                             "created_at": start + (n + 1) * step, "attachment": attachment,
                             "text": rng.choice(SHORT) if rng.random() < 0.2 else None})
        blobs = dict(files_blobs, **{"photo-%d" % n: base64.b64encode(made[n][1]).decode() for n in group})
        api.call("POST", "/_test/bulk", {"messages": messages, "blobs": blobs})
    answer = {"conversations": [cid]}
    out.pictures = answer["conversations"][0]
    api.call("POST", "/v1/conversations/%s/read" % out.pictures, {"through": 1 << 40, "sent": [], "viewed": None},
             out.people[BIG].token)
    out.pictures_first = first
    out.picture_counts = (pictures, files)


class Person:
    def __init__(self, handle, session):
        self.handle = handle
        self.token = session["token"]
        self.id = session["user"]["id"]


class Conversation:
    def __init__(self, cid, title, members):
        self.id = cid
        self.title = title        # None for a direct conversation
        self.members = members    # Person objects, the long-time account first
        self.messages = 0
        self.last_text = None


class Seeded:
    """What the runner needs to know: the accounts, the conversations and the counts."""

    def __init__(self):
        self.people = {}          # handle -> Person
        self.big = None           # the 20,000-message conversation
        self.thirty = []          # conversations of exactly 30 messages, newest activity first
        self.groups = []          # the 50 groups of 50 members
        self.conversations = []   # every conversation of the long-time account
        self.small = []           # the small account's conversations
        self.big_seqs = []        # the long-time account's seqs of the big conversation, ascending
        # Messages a search finds alone, for the jump: (handle, conversation, text, its index in
        # its conversation, oldest first).
        self.markers = []
        self.requests = 0
        self.seconds = 0.0
        # The conversation of pictures (seeded only when asked for): the long-time account's with
        # "pia", its oldest message's text, and how many pictures and other files it holds.
        self.pictures = None
        self.pictures_first = None
        self.picture_counts = (0, 0)


class Seeder:
    def __init__(self, api, rng, out):
        self.api = api
        self.rng = rng
        self.out = out
        self.my_seq = 0           # the long-time account's newest seq
        self.partner_seq = 0      # dana's newest seq (she is only in the big conversation)
        self.partner_of_mine = {}  # the long-time account's seq of a big-conversation message -> dana's
        self.recalled = set()     # the long-time account's seqs of recalled big-conversation messages
        self.marks_at = {}        # index in the big conversation -> the marker's text

    def register(self, handle):
        person = Person(handle, self.api.call("POST", "/v1/register", {"handle": handle, "password": PASSWORD}))
        self.out.people[handle] = person
        return person

    def befriend(self, a, b):
        self.api.call("POST", "/v1/contacts", {"user_id": b.id, "greeting": ""}, a.token)
        self.api.call("POST", "/v1/contacts/%s/decision" % a.id, {"accept": True, "request_id": None}, b.token)

    def direct(self, a, b):
        cid = self.api.call("POST", "/v1/conversations", {"kind": "direct", "contact_id": b.id}, a.token)["id"]
        return Conversation(cid, None, [a, b])

    def group(self, a, title, others):
        cid = self.api.call("POST", "/v1/conversations", {"kind": "group", "title": title,
                                                          "contact_ids": [o.id for o in others]}, a.token)["id"]
        return Conversation(cid, title, [a, *others])

    def text(self):
        r = self.rng.random()
        if r < 0.8:
            return self.rng.choice(SHORT)
        # A long text: 300 to 2,000 characters.
        n = self.rng.randint(4, 24)
        return " ".join(self.rng.choice(SENTENCES) for _ in range(n))

    def counted(self, conversation, sender, seq):
        """Keeps the long-time account's and dana's seqs as the service counts them, and checks
        them against the seq the service answered to a send of theirs."""
        if conversation.members[0].handle == BIG:
            self.my_seq += 1
            if sender.handle == BIG and seq != self.my_seq:
                raise RuntimeError("the service answered seq %d where %d was expected" % (seq, self.my_seq))
        if conversation is self.out.big:
            self.partner_seq += 1
            if sender.handle == PARTNER and seq != self.partner_seq:
                raise RuntimeError("the service answered dana's seq %d where %d was expected" % (seq, self.partner_seq))
            self.out.big_seqs.append(self.my_seq)
        conversation.messages += 1

    def send(self, conversation, sender, text, quote=None):
        """Sends `text` (quoting the message that has the long-time account's seq `quote`);
        returns the sender's seq."""
        reply_to = None
        if quote is not None:
            reply_to = quote if sender.handle == BIG else self.partner_of_mine[quote]
        seq = self.api.call("POST", "/v1/conversations/%s/messages" % conversation.id,
                            {"nonce": str(uuid.uuid4()), "text": text, "reply_to": reply_to},
                            sender.token)["seq"]
        self.counted(conversation, sender, seq)
        conversation.last_text = text[:100]
        return seq

    def attach(self, conversation, sender, name, data):
        fid = str(uuid.uuid4())
        self.api.call("POST", "/v1/conversations/%s/uploads" % conversation.id,
                      {"id": fid, "name": name, "kind": "file", "size": len(data),
                       "sha256": hashlib.sha256(data).hexdigest()}, sender.token)
        self.api.call("PUT", "/v1/files/%s/chunks/0" % fid, token=sender.token, raw=data)
        seq = self.api.call("POST", "/v1/files/%s/complete" % fid, token=sender.token)["seq"]
        self.counted(conversation, sender, seq)
        conversation.last_text = name
        return seq

    def recall(self, conversation, sender, seq):
        self.api.call("DELETE", "/v1/conversations/%s/messages/%d" % (conversation.id, seq), token=sender.token)
        if conversation.members[0].handle == BIG:
            self.my_seq += 1
        if conversation is self.out.big:
            self.partner_seq += 1
        conversation.last_text = "Message recalled"

    def big_message(self, conversation, sender):
        """One message of the big conversation: a text, a quote, a recalled text, a file or a
        picture."""
        r = self.rng.random()
        mine_before = [s for s in self.out.big_seqs[-40:] if s not in self.recalled]
        marker = self.marks_at.get(conversation.messages)
        if marker is not None:
            self.remember(sender, self.send(conversation, sender, marker))
            self.out.markers.append((BIG, conversation, marker, conversation.messages - 1))
        elif r < 0.03:
            seq = self.send(conversation, sender, self.rng.choice(SHORT))
            self.remember(sender, seq)
            self.recalled.add(self.out.big_seqs[-1])
            self.recall(conversation, sender, seq)
        elif r < 0.05:
            self.remember(sender, self.attach(conversation, sender, self.rng.choice(FILES),
                                              bytes(self.rng.getrandbits(8) for _ in range(self.rng.randint(500, 4000)))))
        elif r < 0.07:
            colour = (self.rng.randrange(256), self.rng.randrange(256), self.rng.randrange(256))
            self.remember(sender, self.attach(conversation, sender, "photo-%d.png" % len(self.out.big_seqs),
                                              png(self.rng.randint(160, 480), self.rng.randint(120, 360), colour)))
        elif r < 0.15 and mine_before:
            self.remember(sender, self.send(conversation, sender, self.text(), quote=self.rng.choice(mine_before)))
        else:
            self.remember(sender, self.send(conversation, sender, self.text()))

    def remember(self, sender, seq):
        """Maps the long-time account's seq of the newest big-conversation message to dana's."""
        self.partner_of_mine[self.out.big_seqs[-1]] = self.partner_seq


def spread(rng, count, start, end):
    """`count` times between `start` and `end`, in bursts as chats come: some days busy, most
    quiet."""
    days = max(1, (end - start) // DAY_MS)
    busy = [rng.randrange(days) for _ in range(max(1, count // 25))]
    times = []
    for _ in range(count):
        day = rng.choice(busy) if rng.random() < 0.7 else rng.randrange(days)
        times.append(start + day * DAY_MS + rng.randrange(DAY_MS))
    return sorted(min(t, end) for t in times)


def seed(url, contacts=400, conversations=2000, big_messages=20000, rng_seed=7, log=None, groups=50,
         group_members=50, pictures=0):
    started = time.monotonic()
    rng = random.Random(rng_seed)
    api = Api(url)
    out = Seeded()
    seeder = Seeder(api, rng, out)
    say = log or (lambda text: None)
    now = int(time.time() * 1000)
    begin = now - YEARS_MS

    # Everyone's account and the contacts, three years ago.
    api.clock_at(begin - 30 * DAY_MS)
    me = seeder.register(BIG)
    few = seeder.register(SMALL)
    dana = seeder.register(PARTNER)
    names = ["%s_%s" % (f, s) for s in LAST for f in FIRST]
    pool = [seeder.register(name) for name in names[:contacts - 1]]
    say("%d accounts registered" % (len(pool) + 3))
    for person in [dana, *pool]:
        seeder.befriend(me, person)
    for person in pool[:3]:
        seeder.befriend(few, person)

    # The conversations, each made just before its first message, and their messages: plans of
    # (maker, message times, what it is for the runner).
    hour = 60 * 60 * 1000
    # Three messages of the long conversation that a search finds alone: 5 %, 50 % and 95 % of
    # the way back.
    for fraction in (0.05, 0.5, 0.95):
        index = max(0, big_messages - 1 - int(fraction * big_messages))
        seeder.marks_at[index] = "far marker %d %s" % (round(fraction * 100), uuid.UUID(int=rng.getrandbits(128)).hex[:8])
    plans = [(lambda: seeder.direct(me, dana), spread(rng, big_messages, begin, now - hour), "big")]
    for person in pool:
        first = begin + rng.randrange(YEARS_MS - 40 * DAY_MS)
        plans.append(((lambda p: lambda: seeder.direct(me, p))(person),
                      spread(rng, rng.randint(1, 8), first, now - 2 * DAY_MS), None))
    for i in range(conversations - len(plans)):
        word = WORDS[i % len(WORDS)].capitalize()
        if i < groups:
            title, members, role = "%s crew %d" % (word, i + 1), rng.sample(pool, min(group_members - 1, len(pool))), "group"
        else:
            title, members, role = "%s %d" % (word, i // len(WORDS) + 1), rng.sample(pool, rng.randint(2, 7)), None
        if groups <= i < groups + 3:
            # The three newest conversations: 30 messages each, over the last three days.
            times = spread(rng, 30, now - 3 * DAY_MS, now - (groups + 3 - i) * 10 * 60 * 1000)
            role = "thirty"
        else:
            first = begin + rng.randrange(YEARS_MS - 40 * DAY_MS)
            times = spread(rng, rng.randint(2, 12), first, now - 2 * DAY_MS)
        plans.append(((lambda t, m: lambda: seeder.group(me, t, m))(title, members), times, role))
    events = []
    for index, (make, times, _) in enumerate(plans):
        events.append((times[0] - 1000, index, -1))
        events.extend((t, index, n) for n, t in enumerate(times))
    events.sort()
    made = {}
    for n, (at, index, number) in enumerate(events):
        api.clock_at(at)
        if number < 0:
            made[index] = conversation = plans[index][0]()
            out.conversations.append(conversation)
            role = plans[index][2]
            if role == "big":
                out.big = conversation
            elif role == "group":
                out.groups.append(conversation)
            elif role == "thirty":
                out.thirty.insert(0, conversation)
            continue
        conversation = made[index]
        others = conversation.members
        sender = others[0] if rng.random() < 0.45 else rng.choice(others[1:])
        if conversation is out.big:
            seeder.big_message(conversation, sender)
        else:
            seeder.send(conversation, sender, seeder.text())
        if n % 5000 == 0 and n:
            say("%d of %d messages sent" % (n, len(events)))

    # The small account's three conversations, in the last weeks.
    a, b, c = pool[:3]
    smalls = [(seeder.direct(few, a), 12), (seeder.direct(few, b), 8),
              (seeder.group(few, "Garden club", [a, b, c]), 10)]
    for conversation, count in smalls:
        for n, t in enumerate(spread(rng, count, now - 20 * DAY_MS, now - 60 * 60 * 1000)):
            api.clock_at(t)
            sender = conversation.members[0] if rng.random() < 0.5 else rng.choice(conversation.members[1:])
            if n == 0 and not out.small:
                # The small account's jump: the first message of its first conversation.
                text = "far marker few %s" % uuid.UUID(int=rng.getrandbits(128)).hex[:8]
                seeder.send(conversation, sender, text)
                out.markers.append((SMALL, conversation, text, 0))
            else:
                seeder.send(conversation, sender, seeder.text())
        out.small.append(conversation)
    api.call("POST", "/_test/clock", {"shift_ms": 0})

    # Read up to the end, but for a few.
    unread = set(rng.sample(range(len(out.conversations)), 12))
    for i, conversation in enumerate(out.conversations):
        if i not in unread:
            api.call("POST", "/v1/conversations/%s/read" % conversation.id,
                     {"through": seeder.my_seq, "sent": [], "viewed": None}, me.token)
    for conversation in out.small:
        api.call("POST", "/v1/conversations/%s/read" % conversation.id,
                 {"through": 1 << 40, "sent": [], "viewed": None}, few.token)
    if pictures:
        seed_pictures(api, out, rng, pictures=pictures, files=pictures // 2, log=say)
    api.call("DELETE", "/_test/requests")
    out.requests = api.requests
    out.seconds = time.monotonic() - started
    out.my_seq = seeder.my_seq
    return out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("url", help="the stand-in service, started with --test-controls")
    parser.add_argument("--contacts", type=int, default=400)
    parser.add_argument("--conversations", type=int, default=2000)
    parser.add_argument("--messages", type=int, default=20000, help="messages of the big conversation")
    parser.add_argument("--groups", type=int, default=50, help="large groups")
    parser.add_argument("--group-members", type=int, default=50)
    parser.add_argument("--seed", type=int, default=7)
    parser.add_argument("--pictures", type=int, default=0, help="pictures of the conversation with pia (and half as "
                        "many other files)")
    args = parser.parse_args()
    out = seed(args.url, contacts=args.contacts, conversations=args.conversations, big_messages=args.messages,
               rng_seed=args.seed, groups=args.groups, group_members=args.group_members, pictures=args.pictures,
               log=lambda text: print(text, file=sys.stderr, flush=True))
    print("%d conversations (%d large groups), %d messages in the big one, %d requests in %.1f s" % (
        len(out.conversations), len(out.groups), out.big.messages, out.requests, out.seconds))


if __name__ == "__main__":
    main()
