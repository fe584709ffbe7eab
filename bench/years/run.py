#!/usr/bin/env python3
"""A history of years in the real window, beside a small account (bench/years/README.md).

    bench/years/run.py [--app PELNIX] [--tool X11_TOOL] [--only STEPS] [--json FILE]
    bench/years/run.py --markdown RUN.json...    (a table of saved runs, for the README)

PELNIX is the application of a build with the test seams (the "dev" preset: an optimised build
that WebKitWebDriver may drive; default build/dev/desktop/pelnix), X11_TOOL the shell tests' X
tool of any build (bench_x11_tool of the release preset or shell_x11_tool of the test preset).
The stand-in service runs on loopback and is seeded once (bench/years/seed.py); then for the small
account and the long-time one in turn, each on an empty data directory, the application is
started through WebKitWebDriver and driven with real X input (XTest keys, clicks and wheel), and
the page's frames are timed by a probe put into it (bench/years/probe.js). Without an X display it
runs itself under xvfb-run, and without a session bus under scripts/with-session-bus.
"""

import argparse
import importlib.util
import json
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
sys.path.insert(0, HERE)
import seed as seeding  # noqa: E402
from processes import stop_process  # noqa: E402


# The idle benchmark's runner, and through it the start-up one's: their helpers for the display,
# the bus, the service and the processes.
_found = importlib.util.spec_from_file_location("bench_idle_run", os.path.join(ROOT, "bench", "idle", "run.py"))
idle = importlib.util.module_from_spec(_found)
_found.loader.exec_module(idle)
startup = idle.startup
with open(os.path.join(HERE, "probe.js")) as _probe:
    PROBE = _probe.read()
LIMIT = 120.0         # seconds any one thing may take before the step gives up on it
# The machine's free memory below which, and the web process's size above which, a step stops
# growing the page.
MIN_AVAILABLE_MIB = 1500
MAX_WEB_PROCESS_MIB = 4096
# Past these the web process is ended at once, whatever the step: the machine is shared. (A
# small web process is left alone when the others take the memory.)
KILL_AVAILABLE_MIB = 700
KILL_WEB_PROCESS_MIB = 6144
KILL_LARGE_MIB = 1024
TYPED = ("the quick brown fox jumps over the lazy dog while we wait for the train to come "
         "and the rain to stop so that we can all go home at last")[:120]
# A sync cursor past everything: its page is the directory alone.
ALL_READ = 1 << 40
STEPS = ("sign-in", "restart", "poll", "arrival", "open", "keys", "filter", "older", "memory", "jump", "pictures")
# The pictures step: notches per call of the X tool and the pause between them (about one a frame),
# and how long the pass may take.
NOTCHES = 20
NOTCH_MS = 16
PASS_LIMIT = 600.0

# The aims, as (step, figure, limit, kind): "ms" an absolute bound, "ratio" a bound on the
# long-time account's figure over the small account's.
AIMS = (("arrival", "largest frame gap (ms)", 100, "ms"),
        ("keys", "key to frame p95 (ms)", 50, "ms"),
        ("open", "open, slowest (ms)", 300, "ms"),
        ("older", "older page, slowest (ms)", 200, "ms"),
        ("sign-in", "first row after the first page (ms)", 2000, "ms"),
        ("restart", "start to the list (ms)", 2000, "ms"),
        ("filter", "key to filtered frame, slowest (ms)", 100, "ms"),
        ("memory", "web process RSS (MiB)", 3, "ratio"),
        ("memory", "web process anonymous (MiB)", 3, "ratio"),
        ("jump", "jump, slowest (ms)", 300, "ms"),
        ("jump", "web process RSS after (MiB)", 3, "ratio"),
        ("jump", "web process anonymous after (MiB)", 3, "ratio"),
        ("pictures", "largest frame gap (ms)", 100, "ms"),
        ("pictures", "web process anonymous after (MiB)", 3, "ratio"),
        ("poll", "unchanged poll (ms)", 2, "ratio"),
        ("poll", "unchanged poll (characters)", 2, "ratio"))


def now_ms():
    return time.time() * 1000


def wait(predicate, what, limit=LIMIT, every=0.05):
    """The first true value of `predicate`, or None once `limit` seconds have passed (said when
    `what` is given)."""
    deadline = time.monotonic() + limit
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            if what:
                print("  gave up waiting %.0f s for %s" % (limit, what), flush=True)
            return None
        time.sleep(every)


def available_mib():
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("MemAvailable:"):
                return int(line.split()[1]) // 1024
    return 0


def is_web_process(pid):
    try:
        with open("/proc/%d/comm" % pid) as f:
            return f.read().startswith("WebKitWebProc")
    except OSError:
        return False


def web_process_memory(app_pid, anonymous=False):
    """(PSS MiB, RSS MiB) of the WebKitWebProcess under the application, and with `anonymous`
    its anonymous memory (MiB)."""
    for pid in startup.descendants(app_pid):
        if is_web_process(pid):
            rss, pss, anon = startup.memory_kib(pid)
            return (pss / 1024, rss / 1024, anon / 1024)[:3 if anonymous else 2]
    return (None, None, None)[:3 if anonymous else 2]


def anonymous_mappings(pid, top=10):
    """The process's anonymous memory by mapping: the `top` largest, [address range, name, MiB]."""
    maps, current = [], None
    with open("/proc/%d/smaps" % pid) as f:
        for line in f:
            fields = line.split()
            if "-" in fields[0] and not fields[0].endswith(":"):
                current = [fields[0], fields[5] if len(fields) > 5 else "", 0.0]
                maps.append(current)
            elif fields[0] == "Anonymous:" and current:
                current[2] = round(int(fields[1]) / 1024, 1)
    return sorted(maps, key=lambda m: -m[2])[:top]


def cpu_seconds(pid, thread=None):
    """The CPU time (user and system, seconds) process `pid` has used, or its thread `thread`."""
    path = "/proc/%d/task/%d/stat" % (pid, thread) if thread else "/proc/%d/stat" % pid
    with open(path) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def process_start_ms(pid):
    """The wall-clock time at which process `pid` started (to 10 ms)."""
    with open("/proc/%d/stat" % pid) as f:
        ticks = int(f.read().rsplit(")", 1)[1].split()[19])
    with open("/proc/stat") as f:
        boot = next(int(line.split()[1]) for line in f if line.startswith("btime"))
    return (boot + ticks / os.sysconf("SC_CLK_TCK")) * 1000


def js(text):
    return json.dumps(text)


class Window:
    """The application started through WebKitWebDriver on one data directory, with the probe in
    its page, and the X tool that gives it real input."""

    def __init__(self, ctx, data_dir):
        self.ctx = ctx
        self.data_dir = data_dir
        self.cls = idle.window_class(data_dir)
        env = dict(ctx.env, PELNIX_DATA_DIR=data_dir)
        self.browser = ctx.Browser(ctx.app, env)
        self.browser.session("POST", "/timeouts", {"script": 900000})
        self.pid = self.browser.app_pid
        self.started_ms = process_start_ms(self.pid)
        wait(lambda: self.browser.first("[data-test=sign-in], [data-test=main]"), "the page", limit=LIMIT)
        self.script(PROBE + "\nreturn window.__bench.frames;")
        self.offset = self.calibrate()
        self.killed = None
        self.watching = threading.Event()
        threading.Thread(target=self.watch, daemon=True).start()
        # When the page's document began, after the process's and the engine's start.
        self.page_ms = self.local(self.script("return performance.timeOrigin;"))

    def script(self, body, *args):
        return self.browser.script(body, *args)

    def watch(self):
        """Ends the web process when the machine runs out of memory or the process passes any
        sane size, so that a page that grows without bound cannot take the machine with it."""
        while not self.watching.wait(0.5):
            pss, rss = self.memory()
            free = available_mib()
            rss = rss or 0
            if (free < KILL_AVAILABLE_MIB and rss > KILL_LARGE_MIB) or rss > KILL_WEB_PROCESS_MIB:
                self.killed = "web process ended at %.0f MiB RSS with %d MiB free" % (rss, free)
                print("  " + self.killed, flush=True)
                pid = next((p for p in startup.descendants(self.pid) if is_web_process(p)), None)
                if pid:
                    os.kill(pid, 9)
                return

    def calibrate(self):
        """The page's clock minus ours, from the quickest of a few round trips."""
        best = None
        for _ in range(7):
            before = now_ms()
            page = self.script("return window.__bench.now();")
            after = now_ms()
            if best is None or after - before < best[0]:
                best = (after - before, page - (before + after) / 2)
        return best[1]

    def local(self, page_ms):
        return page_ms - self.offset

    def track(self, name, source):
        self.script("window.__bench.track(arguments[0], () => { %s });" % source, name)

    def series(self, name):
        return [(self.local(t), v) for t, v in self.script(
            "const t = window.__bench.tracks[arguments[0]]; return t ? t.series : [];", name)]

    def untrack(self, name):
        return [(self.local(t), v) for t, v in self.script("return window.__bench.untrack(arguments[0]);", name)]

    def first_time(self, name, predicate, after=0.0, limit=LIMIT):
        """The time of the first frame after `after` at which the track's value met `predicate`."""
        def seen():
            for t, value in self.series(name):
                if t >= after and predicate(value):
                    return t
            return None
        return wait(seen, "the frame of %s" % name, limit=limit, every=0.1)

    def reset_gaps(self):
        self.script("window.__bench.resetGaps();")

    def max_gap(self):
        return self.script("return window.__bench.maxGap;")

    def rect(self, css, whole=True):
        """The centre of the first element matching `css` in the window's coordinates, when it (or
        with `whole` false, some of it) is on screen inside its scrolling list; else None."""
        return self.script("return window.__bench.point(arguments[0], arguments[1]);", css, whole)

    def click_at(self, point, button=1):
        """A real click (XTest) at `point`; the time just after the X server had it."""
        self.ctx.x11("click", self.cls, str(point[0]), str(point[1]), str(button))
        return now_ms()

    def keys(self, text, pause_ms):
        """Real keys (XTest) `pause_ms` apart; the time at which the X server had each."""
        out = self.ctx.x11("paced-keys", self.cls, str(pause_ms), text).stdout
        return [float(line) for line in out.split()]

    def memory(self, anonymous=False):
        return web_process_memory(self.pid, anonymous)

    def web_pid(self):
        return next((p for p in startup.descendants(self.pid) if is_web_process(p)), None)

    def close(self):
        self.watching.set()
        self.browser.close()


class Context:
    def __init__(self, args, service, seeded):
        self.app = args.app
        self.tool = args.tool
        self.perf = os.path.abspath(args.perf) if args.perf else None
        self.looks = args.looks or bool(args.perf)
        self.service = service
        self.seeded = seeded
        self.api = seeding.Api(service.url)
        self.work = tempfile.mkdtemp(prefix="pelnix-bench-years-")
        config = os.path.join(self.work, "config")
        os.makedirs(config)
        # As the shell tests run: no GL under Xvfb, no accessibility bus; the saved sign-in is
        # sealed under a key of this run.
        self.env = dict(os.environ, WEBKIT_DISABLE_COMPOSITING_MODE="1", NO_AT_BRIDGE="1", GTK_A11Y="none",
                        XDG_CONFIG_HOME=config)
        os.environ.update(PELNIX_TEST_APP=args.app, PELNIX_X11_TOOL=args.tool, PELNIX_WEBDRIVER=args.driver)
        # The shell tests' driver reads the application's id and icon, which their CMake run
        # gives them; the icon is the one the application's build drew.
        os.environ.setdefault("PELNIX_APP_ID", "app.pelnix.Pelnix")
        os.environ.setdefault("PELNIX_ICON", os.path.join(os.path.dirname(os.path.dirname(args.app)), "icons", "hicolor",
                                                          "128x128", "apps", os.environ["PELNIX_APP_ID"] + ".png"))
        sys.path.insert(0, os.path.join(ROOT, "tests", "shell"))
        from webdriver import Browser

        class Patient(Browser):
            """A frozen page answers the driver late: every command may take minutes."""

            def session(self, method, path, body=None):
                return self.request(method, "/session/%s%s" % (self.sid, path), body, timeout=900)
        self.Browser = Patient

    def x11(self, *args):
        done = subprocess.run([self.tool, *args], capture_output=True, text=True, timeout=LIMIT)
        if done.returncode != 0:
            raise RuntimeError("x11 tool %s failed: %s" % (args, done.stderr))
        return done

    def directory(self, handle):
        token = self.seeded.people[handle].token
        return self.api.call("GET", "/v1/sync?after=%d&recall_after=%d" % (ALL_READ, ALL_READ), token=token)["directory"]

    def log_end(self):
        """The index the service's next logged request will have."""
        return self.api.call("GET", "/_test/requests?since=0&path=/none")["next"]

    def sync_requests(self, since):
        """The service's sync requests from log index `since` on: [(time ms, after)], and the next
        index."""
        log = self.api.call("GET", "/_test/requests?since=%d&path=/v1/sync" % since)
        out = []
        for entry in log["requests"]:
            query = dict(p.split("=", 1) for p in entry["query"].split("&") if "=" in p)
            after = int(query.get("after", 0))
            if after < ALL_READ:  # not one of this runner's own directory reads
                out.append((entry["time_ms"], after))
        return out, log["next"]


class Account:
    """One side of the run: the account, its conversations and what its user does."""

    def __init__(self, ctx, handle):
        self.ctx = ctx
        self.handle = handle
        self.data_dir = os.path.join(ctx.work, handle)
        self.results = {}
        self.window = None
        self.open_parts = []  # where each open's time went (the open step's)
        seeded = ctx.seeded
        if handle == seeding.BIG:
            self.opens = [c.id for c in seeded.thirty] + [seeded.big.id]
            self.big = seeded.big.id
            self.arrivals = seeded.groups[:3]
            self.busy = seeded.groups[3]
        else:
            # The group first, so that a direct conversation is open when messages come to the group.
            self.opens = [c.id for c in reversed(seeded.small)]
            self.big = None
            group = seeded.small[2]
            self.arrivals = [group] * 3
            self.busy = group

    def note(self, step, **figures):
        figures["load"] = startup.load()
        self.results.setdefault(step, {}).update(figures)
        print("  %-8s %s" % (step, ", ".join("%s: %s" % (k, v if not isinstance(v, float) else "%.1f" % v)
                                              for k, v in figures.items())), flush=True)

    def newest(self):
        """Each conversation's newest seq for this account, from the service's directory."""
        return {c["id"]: c["latest_seq"] for c in self.ctx.directory(self.handle)["conversations"]}

    # --- the steps ---------------------------------------------------------------------------

    def sign_in(self):
        ctx = self.ctx
        w = self.window = Window(ctx, self.data_dir)
        b = w.browser
        b.find("[data-test=sign-in]")
        b.type("[data-test=sign-in-server]", ctx.service.url)
        b.type("[data-test=sign-in-handle]", self.handle)
        b.type_secret("[data-test=sign-in-password]", seeding.PASSWORD)
        w.track("rows", "return document.querySelector('[data-test=conversation-row]') ? 1 : 0;")
        w.track("main", "return document.querySelector('[data-test=main]') ? 1 : 0;")
        mark = ctx.log_end()
        submitted = now_ms()
        b.click("[data-test=sign-in-submit]")
        shown = w.first_time("main", lambda v: v == 1, limit=LIMIT)
        row = w.first_time("rows", lambda v: v == 1, limit=600)
        syncs, mark = ctx.sync_requests(mark)
        newest = max(self.newest().values())
        first_page = syncs[0][0] if syncs else None
        # The history is stored once a sync asks for what follows the newest message.
        caught = wait(lambda: next((t for t, after in ctx.sync_requests(mark)[0] if after >= newest), None),
                      "the history to be stored", limit=900, every=0.5)
        figures = {"signed-in view (ms)": shown - submitted if shown else None,
                   "first row (ms)": row - submitted if row else None,
                   "first row after the first page (ms)": row - first_page if row and first_page else None,
                   "history stored (ms)": caught - submitted if caught else None}
        self.note("sign-in", **figures)

    def restart(self):
        self.window.close()
        w = self.window = Window(self.ctx, self.data_dir)
        w.track("rows", "return document.querySelector('[data-test=conversation-row]') ? 1 : 0;")
        row = w.first_time("rows", lambda v: v == 1, limit=600)
        first = w.series("rows")
        already = bool(first) and first[0][1] == 1
        self.note("restart", **{"start to the list (ms)": row - w.started_ms if row else None,
                                "list there when the probe came": already,
                                "start to the page's document (ms)": w.page_ms - w.started_ms,
                                "page's document to the list (ms)": row - w.page_ms if row else None})

    def poll(self):
        """The page's unchanged sync calls: the time to each answer and its size."""
        w = self.window
        w.script("window.__bench.polls = [];")
        # The page's clock reads whole milliseconds: a median of fifteen tells 3 from 4 ms.
        polls = wait(lambda: (lambda p: p if len(p) >= 16 else None)(w.script("return window.__bench.polls;")),
                     "sixteen sync polls", limit=90, every=0.5) or w.script("return window.__bench.polls;")
        polls = polls[1:]  # the first may still carry a change
        if not polls:
            self.note("poll", error="no sync call seen")
            return
        self.note("poll", **{"unchanged poll (ms)": statistics.median(p[1] for p in polls),
                             "unchanged poll (characters)": statistics.median(p[2] for p in polls),
                             "polls": len(polls)})

    def post(self, conversation, text):
        sender = conversation.members[1]
        self.ctx.api.call("POST", "/v1/conversations/%s/messages" % conversation.id,
                          {"nonce": str(uuid.uuid4()), "text": text, "reply_to": None}, sender.token)

    def arrival(self):
        """A message arrives in a group that is not open: the largest frame gap from its sending
        until a second after its row shows it."""
        w = self.window
        gaps, times, parses = [], [], []
        for n, group in enumerate(self.arrivals):
            text = "arrival %d %s" % (n, uuid.uuid4().hex[:8])
            w.track("arrive", "const r = document.querySelector('[data-conversation=\"%s\"]');"
                    "return r && r.textContent.includes(%s) ? 1 : 0;" % (group.id, js(text)))
            time.sleep(1)
            w.reset_gaps()
            w.script("window.__bench.parses = [];")
            sent = now_ms()
            self.post(group, text)
            shown = w.first_time("arrive", lambda v: v == 1, after=sent)
            time.sleep(1)
            gaps.append(w.max_gap())
            parses.append(max((p[1] for p in w.script("return window.__bench.parses;")), default=0))
            times.append(shown - sent if shown else None)
            w.untrack("arrive")
        self.note("arrival", **{"largest frame gap (ms)": max(gaps), "gaps (ms)": [round(g) for g in gaps],
                                "sent to shown (ms)": [round(t) if t else None for t in times],
                                "largest JSON.parse (ms)": [round(p) for p in parses]})

    def reveal(self, cid):
        """Where the row of `cid` is on screen, bringing it there when it is not: the list back
        to its top, then down with the wheel; None when it cannot be found."""
        w = self.window
        css = "[data-test=conversation-row][data-conversation=\"%s\"]" % cid
        point = w.rect(css)
        if point is None:
            w.script("const b = window.__bench; b.scroller(document.querySelector('[data-test=conversation-row]')).scrollTop = 0;")
            point = wait(lambda: w.rect(css), None, limit=1.0, every=0.1)
        for _ in range(60):
            if point is not None:
                return point
            list_point = w.rect("[data-test=conversation-list]", whole=False)
            if list_point is None:
                return None
            for _ in range(3):
                w.click_at(list_point, 5)
            point = wait(lambda: w.rect(css), None, limit=0.3, every=0.1)
        return point

    def open_row(self, cid, newest, limit=LIMIT):
        """Opens conversation `cid` with a real click on its row; the milliseconds from the click
        to the frame that shows its newest message, or None."""
        w = self.window
        point = self.reveal(cid)
        if point is None:
            return None
        w.track("open", "return document.querySelector('[data-test=timeline] [data-seq=\"%d\"]') ? 1 : 0;" % newest)
        clicked = w.click_at(point)
        shown = w.first_time("open", lambda v: v == 1, after=clicked - 500, limit=limit)
        w.untrack("open")
        if shown:
            # Where the time went: from the click to the page's read of the newest page, its
            # answer, and from the answer to the frame that shows it; and the gaps in between.
            reads = [(w.local(r[0]), r[1]) for r in w.script("return window.__bench.reads;")
                     if r[1] is not None and clicked - 50 <= w.local(r[0]) <= shown]
            gaps = [(w.local(g[0]), g[1]) for g in w.script("return window.__bench.gaps;")
                    if clicked - 500 <= w.local(g[0]) <= shown + 1]
            if reads:
                start, took = reads[0]
                self.open_parts.append({"click to read": round(start - clicked), "read": round(took),
                                        "answer to shown": round(shown - start - took),
                                        "gaps": [(round(end - clicked), round(length)) for end, length in gaps]})
        return shown - clicked if shown else None

    def open(self):
        w = self.window
        newest = self.newest()
        times = []
        w.reset_gaps()
        w.script("window.__bench.parses = []; window.__bench.reads = [];")
        self.open_parts = []
        for cid in self.opens:
            times.append(self.open_row(cid, newest[cid]))
        figures = {"open (ms)": [round(t) if t is not None else None for t in times]}
        # The back end's part: each open's read of its newest page, call to answer.
        figures["messages answered (ms)"] = [round(r[1]) for r in w.script("return window.__bench.reads;")
                                             if r[1] is not None]
        figures["largest JSON.parse (ms)"] = round(max((p[1] for p in w.script("return window.__bench.parses;")),
                                                       default=0))
        figures["parts"] = self.open_parts
        done = [t for t in times if t is not None]
        figures["open, slowest (ms)"] = max(done) if done and len(done) == len(times) else None
        if self.big:
            figures["open, 20,000 messages (ms)"] = times[-1]
        figures["largest frame gap (ms)"] = w.max_gap()
        self.note("open", **figures)

    def keys(self):
        """120 keys typed into the composer, 100 ms apart, while 5 messages arrive in another
        group: from each key to the frame that shows its character."""
        w = self.window
        point = w.rect("[data-test=composer-input]")
        if point is None:
            self.note("keys", error="no composer on screen")
            return
        w.click_at(point)
        w.track("keys", "const i = document.querySelector('[data-test=composer-input]'); return i ? i.value.length : -1;")
        def arrivals():
            for n in range(5):
                time.sleep(2.0)
                self.post(self.busy, "meanwhile %d" % n)
        poster = threading.Thread(target=arrivals)
        poster.start()
        try:
            sent = w.keys(TYPED, 100)
        finally:
            poster.join()
        w.first_time("keys", lambda v: v >= len(TYPED), limit=300)
        series = w.untrack("keys")
        waits = []
        for i, at in enumerate(sent, start=1):
            shown = next((t for t, v in series if t >= at - 1 and v >= i), None)
            waits.append(shown - at if shown is not None else float("inf"))
        w.keys("\\a\\b", 25)
        ordered = sorted(waits)
        self.note("keys", **{"key to frame p50 (ms)": statistics.median(ordered),
                             "key to frame p95 (ms)": ordered[int(0.95 * (len(ordered) - 1))],
                             "slowest (ms)": ordered[-1], "first to last character (ms)":
                             (series[-1][0] - sent[0]) if series else None})

    def filter(self):
        """Six keys typed into the list's filter, 400 ms apart: from each key to the first frame
        that shows the list filtered by at least that much of the query."""
        w = self.window
        directory = self.ctx.directory(self.handle)
        me = self.ctx.seeded.people[self.handle].id

        def title(c):
            if c["title"] is not None:
                return c["title"] if c["title"].strip() else "Untitled group"
            other = next((m for m in c["members"] if m["id"] != me), None)
            return other["handle"] if other else "Only you"
        ordered = sorted(directory["conversations"], key=lambda c: (-c["activity_at"], c["id"]))
        query = seeding.QUERY
        expected = {}
        for n in range(len(query) + 1):
            q = query[:n]
            ids = [c["id"] for c in ordered if q in title(c).lower() or q in (c["preview"] or "").lower()]
            expected[q] = ",".join(ids[:3])
        w.script("const b = window.__bench; b.scroller(document.querySelector('[data-test=conversation-row]')).scrollTop = 0;")
        point = w.rect("[data-test=filter]")
        w.click_at(point)
        w.track("filter", "const v = document.querySelector('[data-test=filter]').value;"
                "const rows = document.querySelectorAll('[data-test=conversation-row]');"
                "const ids = []; for (let i = 0; i < rows.length && i < 3; i++) ids.push(rows[i].dataset.conversation);"
                "return v + '|' + ids.join(',');")
        sent = w.keys(query, 400)

        def filtered(at_least):
            def test(value):
                typed, _, ids = value.partition("|")
                return len(typed) >= at_least and query.startswith(typed) and expected.get(typed) == ids
            return test
        times = []
        for i, at in enumerate(sent, start=1):
            shown = w.first_time("filter", filtered(i), after=at - 1, limit=LIMIT)
            times.append(shown - at if shown else None)
        w.keys("\\a\\b", 25)
        w.first_time("filter", lambda v: v.startswith("|"), limit=LIMIT)
        w.untrack("filter")
        done = [t for t in times if t is not None]
        self.note("filter", **{"key to filtered frame (ms)": [round(t) if t is not None else None for t in times],
                               "key to filtered frame, slowest (ms)": max(done) if len(done) == len(times) else None})

    def older_page(self, w):
        """Scrolls the open timeline up with the wheel until the page asks for an older page: the
        milliseconds from the wheel notch after which it asked to the first frame that shows the
        page (the timeline grown by more than 500 px, or an older message drawn), and the cursor
        it asked with; (None, None) when none came."""
        w.script("const t = document.querySelector('[data-test=timeline]'); t.scrollTop = Math.min(t.scrollTop, 600);")
        time.sleep(0.3)
        height, first = w.script("const t = document.querySelector('[data-test=timeline]');"
                                 "const m = t.querySelector('[data-test=message]');"
                                 "return [t.scrollHeight, m ? Number(m.dataset.seq) : 0];")
        w.track("older", "const t = document.querySelector('[data-test=timeline]');"
                "const m = t.querySelector('[data-test=message]');"
                "return t.scrollHeight + '|' + (m ? m.dataset.seq : '0');")
        reads = w.script("return window.__bench.reads.length;")
        point = w.rect("[data-test=timeline]", whole=False)
        notches = []
        asked = None
        deadline = time.monotonic() + LIMIT
        while asked is None and time.monotonic() < deadline and point:
            notches.append(w.click_at(point, 4))
            asked = wait(lambda: next((r for r in w.script("return window.__bench.reads.slice(arguments[0]);", reads)
                                       if '"before"' in r[2]), None), None, limit=0.5, every=0.1)
        if asked is None:
            w.untrack("older")
            return None, None
        start = w.local(asked[0])
        notch = max((t for t in notches if t <= start), default=notches[0])

        def drawn(value):
            grown, seq = value.split("|")
            return int(grown) > height + 500 or 0 < int(seq) < first
        shown = w.first_time("older", drawn, after=start, limit=LIMIT)
        w.untrack("older")
        cursor = json.loads(asked[2]).get("before")
        return (shown - notch if shown else None), cursor

    def older(self):
        if not self.big:
            self.note("older", skipped="no long conversation")
            return
        w = self.window
        newest = self.newest()
        if self.open_row(self.big, newest[self.big]) is None:
            self.note("older", error="the long conversation did not open")
            return
        w.reset_gaps()
        times = []
        for _ in range(3):
            times.append(self.older_page(w)[0])
            print("    older page: %s ms" % (None if times[-1] is None else round(times[-1])), flush=True)
        done = [t for t in times if t is not None]
        self.note("older", **{"older page (ms)": [round(t) if t is not None else None for t in times],
                              "older page, slowest (ms)": max(done) if len(done) == len(times) else None,
                              "largest frame gap (ms)": w.max_gap()})

    def too_big(self):
        """Why the page must not grow further, or None. (A small web process goes on when the
        others take the memory.)"""
        rss = self.window.memory()[1] or 0
        free = available_mib()
        if free < MIN_AVAILABLE_MIB and rss > KILL_LARGE_MIB:
            return "the machine's free memory fell below %d MiB with the web process at %.0f MiB" % (free, rss)
        if rss > MAX_WEB_PROCESS_MIB:
            return "the web process grew over %d MiB" % MAX_WEB_PROCESS_MIB
        return None

    def memory(self):
        """Opens 50 conversations in turn (scrolling the list with the wheel to those below), then
        scrolls the long conversation 2,000 messages back: the web process's memory."""
        w = self.window
        newest = self.newest()
        before = w.memory()
        deadline = time.monotonic() + 300
        opened, times, stopped = 0, [], None
        candidates = list(newest) if self.big else self.opens * 17
        seen = set()
        while opened < 50 and time.monotonic() < deadline:
            stopped = self.too_big()
            if stopped:
                break
            shown = set(w.script("return window.__bench.rowsOnScreen();"))
            cid = next((c for c in candidates if c in shown and (c not in seen or not self.big)), None)
            if cid is None:
                list_point = w.rect("[data-test=conversation-list]", whole=False)
                if list_point is None:
                    break
                for _ in range(3):
                    w.click_at(list_point, 5)
                time.sleep(0.3)
                continue
            seen.add(cid)
            if self.big is None:
                candidates.remove(cid)
            took = self.open_row(cid, newest[cid], limit=60)
            opened += 1
            times.append(took)
            if opened % 10 == 0:
                print("    opened %d, web process RSS %.0f MiB" % (opened, w.memory()[1] or 0), flush=True)
        back = 0
        if self.big and self.open_row(self.big, newest[self.big]) is not None:
            seqs = self.ctx.seeded.big_seqs
            while back < 2000 and time.monotonic() < deadline + 300 and stopped is None:
                stopped = self.too_big()
                if stopped:
                    break
                took, cursor = self.older_page(w)
                if cursor is None:
                    break
                # The page holds what the cursor names and a page of 60 older ones.
                back = sum(1 for s in seqs if s >= cursor) + 60
                print("    %d messages back, web process RSS %.0f MiB" % (back, w.memory()[1] or 0), flush=True)
        time.sleep(3)
        pss, rss, anon = w.memory(anonymous=True)
        done = [t for t in times if t is not None]
        self.note("memory", **{"web process PSS (MiB)": pss, "web process RSS (MiB)": rss,
                               "web process anonymous (MiB)": anon,
                               "before (PSS MiB)": before[0], "opened": opened,
                               "open median (ms)": statistics.median(done) if done else None,
                               "messages back": back, "stopped": stopped})

    def jump(self):
        """Searches the conversation for each marker (real keys) and clicks the result: from the
        click to the first frame that draws the message marked as the one asked for, the reads the
        page made for it, and the web process's memory after the jumps."""
        w = self.window
        markers = [m for m in self.ctx.seeded.markers if m[0] == self.handle]
        if not markers:
            self.note("jump", skipped="no marker")
            return
        newest = self.newest()
        times, reads_per_jump, backs = [], [], []
        other = next(c for c in self.opens if c != markers[0][1].id)
        for _, conversation, text, index in markers:
            # Opened afresh each time (from another conversation), at its newest messages.
            self.open_row(other, newest[other])
            if self.open_row(conversation.id, newest[conversation.id]) is None:
                times.append(None)
                continue
            if w.rect("[data-test=search-input]") is None:
                w.click_at(w.rect("[data-test=search-toggle]"))
                wait(lambda: w.rect("[data-test=search-input]"), "the search field", limit=10)
            w.click_at(w.rect("[data-test=search-input]"))
            w.keys("\\a\\b" + text + "\\n", 20)
            result = wait(lambda: w.rect("[data-test=search-result]"), "the search result", limit=LIMIT)
            w.track("jump", "const t = document.querySelector('[data-test=timeline]');"
                    "if (!t) return 0; for (const e of t.querySelectorAll('[data-seq].highlight'))"
                    " if (e.textContent.includes(%s)) return 1; return 0;" % js(text))
            before = w.script("return window.__bench.reads.length;")
            w.reset_gaps()
            clicked = w.click_at(result)
            shown = w.first_time("jump", lambda v: v == 1, after=clicked - 50, limit=LIMIT)
            w.untrack("jump")
            reads = [r for r in w.script("return window.__bench.reads.slice(arguments[0]);", before)
                     if shown and w.local(r[0]) <= shown]
            times.append(shown - clicked if shown else None)
            reads_per_jump.append(len(reads))
            backs.append(conversation.messages - 1 - index)
            print("    %d back: %s ms, %d reads" % (backs[-1], "-" if not shown else round(shown - clicked), len(reads)),
                  flush=True)
        time.sleep(3)
        pss, rss, anon = w.memory(anonymous=True)
        done = [t for t in times if t is not None]
        self.note("jump", **{"jump (ms)": [round(t) if t is not None else None for t in times],
                             "messages back": backs, "reads per jump": reads_per_jump,
                             "jump, slowest (ms)": max(done) if done and len(done) == len(times) else None,
                             "web process RSS after (MiB)": rss, "web process anonymous after (MiB)": anon,
                             "web process PSS after (MiB)": pss})

    def pictures(self):
        """Wheels up through the conversation of pictures (`few`: its first conversation) from its
        newest message to its oldest with real notches, the first time it is opened: the largest
        frame gap over the pass, the web process's CPU over it, and its memory after."""
        w = self.window
        seeded = self.ctx.seeded
        if self.big:
            if not seeded.pictures:
                self.note("pictures", skipped="no conversation of pictures seeded")
                return
            cid, oldest = seeded.pictures, seeded.pictures_first
        else:
            _, conversation, oldest, _ = next(m for m in seeded.markers if m[0] == self.handle)
            cid = conversation.id
        newest = self.newest()
        if self.open_row(cid, newest[cid]) is None:
            self.note("pictures", error="the conversation did not open")
            return
        point = w.rect("[data-test=timeline]", whole=False)
        web = w.web_pid()
        # Whether the oldest message is on screen, and how many of the pictures on screen are drawn.
        look = ("const t = document.querySelector('[data-test=timeline]'); if (!t) return [0, 0, 0];"
                "const on = (e) => { const r = e.getBoundingClientRect(); return r.bottom > 0 && r.top < innerHeight; };"
                "const top = [...t.querySelectorAll('[data-test=message]')].some((m) => on(m) && m.textContent.includes(%s));"
                "const shown = [...t.querySelectorAll('[data-test=attachment-picture]')].filter(on);"
                "return [top ? 1 : 0, shown.length, shown.filter((p) => p.dataset.state === 'shown').length];" % js(oldest))
        time.sleep(1)
        opened = w.memory(anonymous=True)
        perf = None
        if self.big and self.ctx.perf:
            # The web process's samples over the pass, on the wall clock the probe's times are on.
            # The application's own process and its engine's, whose work a frame may wait for, too.
            pids = ",".join(str(p) for p in startup.descendants(w.pid))
            perf = subprocess.Popen(["perf", "record", "-q", "-k", "CLOCK_REALTIME", "-F", "400", "-g", "-p", pids,
                                     "-o", self.ctx.perf], stdout=subprocess.DEVNULL)
            time.sleep(1)
        before = (cpu_seconds(web), cpu_seconds(web, web))
        w.reset_gaps()
        started = time.monotonic()
        notches, seen, drawn, peak, stopped, top = 0, 0, 0, 0.0, None, False
        while not top and time.monotonic() - started < PASS_LIMIT:
            stopped = self.too_big()
            if stopped:
                break
            self.ctx.x11("wheel", w.cls, str(point[0]), str(point[1]), "4", str(NOTCHES), str(NOTCH_MS))
            notches += NOTCHES
            top, on_screen, shown = w.script("return (() => { %s })();" % look)
            seen += on_screen
            drawn += shown
            peak = max(peak, w.memory()[1] or 0)
        took = time.monotonic() - started
        after = (cpu_seconds(web), cpu_seconds(web, web))
        if perf:
            perf.send_signal(signal.SIGINT)
            perf.wait()
        gap = w.max_gap()
        gaps = sorted((g[1] for g in w.script("return window.__bench.gaps;")), reverse=True)
        # Each gap over 50 ms: its end (the page's wall clock, ms), its length, and what the page did then.
        long_gaps = [[round(end), round(length), [[round(e[0]), e[1], round(e[2], 1), e[3]] for e in events]]
                     for end, length, events in w.script("return window.__bench.longGaps;")]
        time.sleep(3)
        pss, rss, anon = w.memory(anonymous=True)
        looks = {}
        if self.big and self.ctx.looks:
            # Where the anonymous memory is, and what the page's worker held of it.
            looks["largest anonymous mappings (MiB)"] = anonymous_mappings(web)
            # What is still let go of later (garbage collected, freed pages given back), and
            # what the page's worker held.
            time.sleep(27)
            looks["web process anonymous 30 s after the pass (MiB)"] = w.memory(anonymous=True)[2]
            w.script("window.__bench.workers.forEach((worker) => worker.terminate());")
            time.sleep(3)
            looks["web process anonymous after its workers ended (MiB)"] = w.memory(anonymous=True)[2]
            # What the timeline's messages hold: another conversation opened in its place.
            other = next(c for c in newest if c != cid)
            if self.open_row(other, newest[other]) is not None:
                time.sleep(10)
                looks["web process anonymous 10 s after another conversation opened (MiB)"] = w.memory(anonymous=True)[2]
        self.note("pictures", **looks, **{"largest frame gap (ms)": gap,
                                 "gaps over 50 ms": len(gaps), "the largest five (ms)": [round(g) for g in gaps[:5]], "pass (s)": took, "notches": notches,
                                 "reached the oldest": bool(top),
                                 "web process CPU (s)": after[0] - before[0],
                                 "web process main thread CPU (s)": after[1] - before[1],
                                 "pictures on screen drawn at the looks": "%d of %d" % (drawn, seen),
                                 "web process RSS, largest in the pass (MiB)": peak,
                                 "web process RSS after (MiB)": rss, "web process anonymous after (MiB)": anon,
                                 "web process PSS after (MiB)": pss,
                                 "web process RSS / anonymous when opened (MiB)": [round(m) for m in opened[1:]],
                                 "gaps over 50 ms, with what the page did": long_gaps,
                                 "stopped": stopped})

    def run(self, only):
        print("%s:" % self.handle, flush=True)
        steps = {"restart": self.restart, "poll": self.poll, "arrival": self.arrival, "open": self.open,
                 "keys": self.keys, "filter": self.filter, "older": self.older, "memory": self.memory,
                 "jump": self.jump, "pictures": self.pictures}
        try:
            try:
                self.sign_in()
            except Exception as error:  # the account's figures end here; the other's still count
                self.note("sign-in", error=repr(error)[:300])
                return
            for name in STEPS[1:]:
                if name in only:
                    try:
                        steps[name]()
                    except Exception as error:  # one step's fault is reported, the rest still run
                        self.note(name, error=repr(error)[:300])
        finally:
            if self.window:
                self.window.close()


def ratio(a, b):
    if not isinstance(a, (int, float)) or not isinstance(b, (int, float)) or b <= 0:
        return None
    return a / b


def report(results):
    big, small = results[seeding.BIG], results[seeding.SMALL]
    print("\n%-10s %-42s %12s %12s %8s %16s  %-18s %s" % ("step", "figure", "years", "few", "ratio", "aim",
                                                         "load (years)", "load (few)"))
    for step, figure, limit, kind in AIMS:
        a = big.get(step, {}).get(figure)
        b = small.get(step, {}).get(figure)
        r = ratio(a, b)
        value = r if kind == "ratio" else a
        met = "-" if value is None else ("met" if value <= limit else "not met")
        print("%-10s %-42s %12s %12s %8s %16s  %-18s %s" % (
            step, figure, "-" if a is None else "%.0f" % a, "-" if b is None else "%.0f" % b,
            "-" if r is None else "%.2f" % r, ("%s×" if kind == "ratio" else "%s ms") % limit + " " + met,
            big.get(step, {}).get("load", ""), small.get(step, {}).get("load", "")))


def markdown(paths):
    """One Markdown table of the aims' figures of the runs saved with --json, a column pair per
    run: the long-time account's figure (the ratio for an aim on a ratio) and its load."""
    runs = []
    for path in paths:
        with open(path) as f:
            runs.append((os.path.splitext(os.path.basename(path))[0], json.load(f)))
    head = "| figure | aim | " + " | ".join("%s: years / few (ratio) | load" % name for name, _ in runs) + " |"
    print(head)
    print("|" + "---|" * (2 + 2 * len(runs)))
    for step, figure, limit, kind in AIMS:
        cells = []
        for _, results in runs:
            a = results.get(seeding.BIG, {}).get(step, {}).get(figure)
            b = results.get(seeding.SMALL, {}).get(step, {}).get(figure)
            r = ratio(a, b)
            text = "%s / %s" % ("-" if a is None else "%.0f" % a, "-" if b is None else "%.0f" % b)
            if r is not None:
                text += " (%.2f)" % r
            cells += [text, results.get(seeding.BIG, {}).get(step, {}).get("load", "").split(" ")[0]]
        aim = ("≤ %s× few" if kind == "ratio" else "≤ %s ms") % limit
        print("| %s: %s | %s | %s |" % (step, figure, aim, " | ".join(cells)))


def main():
    if sys.argv[1:2] == ["--markdown"]:
        return markdown(sys.argv[2:])
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", default="build/dev/desktop/pelnix")
    parser.add_argument("--tool", default=None, help="the X tool (default: the first built of "
                        "build/release/bench/idle/bench_x11_tool, build/test/tests/shell/shell_x11_tool)")
    parser.add_argument("--driver", default="WebKitWebDriver")
    parser.add_argument("--only", default=",".join(STEPS[1:]), help="the steps after the sign-in, by name: " + ",".join(STEPS[1:]))
    parser.add_argument("--accounts", default="few,years")
    parser.add_argument("--contacts", type=int, default=400)
    parser.add_argument("--conversations", type=int, default=2000)
    parser.add_argument("--messages", type=int, default=20000)
    parser.add_argument("--groups", type=int, default=50, help="large groups")
    parser.add_argument("--group-members", type=int, default=50)
    parser.add_argument("--pictures", type=int, default=1000, help="pictures of the pictures step's conversation "
                        "(and half as many other files); seeded only when the step runs")
    parser.add_argument("--json", help="write every figure to this file")
    parser.add_argument("--perf", help="record the application's processes with perf (wall-clock times) over the "
                        "long-time account's pictures pass into this file; implies --looks")
    parser.add_argument("--looks", action="store_true", help="after the long-time account's pictures pass, where "
                        "the web process's anonymous memory is: its largest mappings, 30 s later, after the page's "
                        "workers are ended, and after another conversation is opened")
    args = parser.parse_args()

    startup.with_display_and_bus(__file__)

    args.app = os.path.abspath(args.app)
    if args.tool is None:
        args.tool = next((p for p in ("build/release/bench/idle/bench_x11_tool", "build/test/tests/shell/shell_x11_tool")
                          if os.access(p, os.X_OK)), "")
    args.tool = os.path.abspath(args.tool) if args.tool else ""
    for program in (args.app, args.tool):
        if not os.access(program, os.X_OK):
            raise SystemExit("%s is missing: build the dev preset (cmake --preset dev && cmake --build --preset dev "
                             "--target pelnix) and an X tool (--tool)" % (program or "the X tool"))
    only = set(args.only.split(","))
    print("load before: %s, free memory %d MiB" % (startup.load(), available_mib()), flush=True)
    service = idle.Service()
    results = {}
    try:
        started = time.monotonic()
        seeded = seeding.seed(service.url, contacts=args.contacts, conversations=args.conversations,
                              big_messages=args.messages, groups=args.groups, group_members=args.group_members,
                              pictures=args.pictures if "pictures" in only else 0,
                              log=lambda text: print("  " + text, flush=True))
        print("seeded: %d conversations (%d large groups), %d messages in the long one, %d requests in %.0f s" % (
            len(seeded.conversations), len(seeded.groups), seeded.big.messages, seeded.requests,
            time.monotonic() - started), flush=True)
        ctx = Context(args, service, seeded)
        try:
            for handle in args.accounts.split(","):
                account = Account(ctx, handle)
                results[handle] = account.results
                account.run(only)
        finally:
            subprocess.run(["rm", "-rf", ctx.work])
    finally:
        stop_process(service.proc)
    print("load after: %s" % startup.load())
    if args.json:
        with open(args.json, "w") as f:
            json.dump(results, f, indent=1)
    if seeding.BIG in results and seeding.SMALL in results:
        report(results)


if __name__ == "__main__":
    main()
