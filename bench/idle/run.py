#!/usr/bin/env python3
"""Idle benchmark: the application signed in and left alone, next to the same application signed
out, both running in the same minutes (bench/idle/README.md).

    bench/idle/run.py [BUILD_DIR] [--rounds N] [--seconds S] [--settle S]

BUILD_DIR is a build of the "release" preset (default build/release) with bench_startup_app,
bench_x11_tool, pelnix-headless and bench_poll_window. A stand-in chat service (tools/fake-service)
runs on loopback, and a tray watcher's name is owned on the session bus. Once, through the
headless front end of the same build, one data directory is signed in (a new account) and both are
told that closing the window keeps Pelnix in the tray. Then each round starts three sides at once
(signed in, signed out, and the baseline of the polls' round trips alone: a bare web view whose
page makes the same three polls against a handler that answers at once), waits --settle seconds,
and measures them over the same --seconds twice: with the windows shown while another window holds
the focus, and with the windows closed (to the tray). Measured over the whole process tree of each
side (the program, WebKit's web and network processes): the processor time, as a percentage of one
processor, and the wake-ups per second (times a thread was put on a processor, from
/proc/PID/task/TID/schedstat). Without an X display it runs itself under xvfb-run, and without a
session bus under scripts/with-session-bus.
"""

import argparse
import hashlib
import importlib.util
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
from processes import stop_process  # noqa: E402


def _load(name, path):
    found = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


startup = _load("bench_startup_run", os.path.join(ROOT, "bench", "startup", "run.py"))


def thread_name(pid, tid):
    """"process/thread" by their command names, for the --threads listing."""
    names = []
    for path in ("/proc/%d/comm" % pid, "/proc/%d/task/%s/comm" % (pid, tid)):
        try:
            with open(path) as f:
                names.append(f.read().strip())
        except OSError:
            names.append("?")
    return "/".join(names)


def usage(root, names=None):
    """(processor seconds, {thread id: times it was put on a processor}) of `root`, its threads and
    every process under it with theirs; `names`, when given, gets each thread's name. A thread that
    ended is no longer counted."""
    cpu = 0.0
    runs = {}
    times = {}
    for pid in startup.descendants(root):
        try:
            tasks = os.listdir("/proc/%d/task" % pid)
        except OSError:
            continue
        for tid in tasks:
            base = "/proc/%d/task/%s/" % (pid, tid)
            try:
                with open(base + "stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                with open(base + "schedstat") as f:
                    scheduled = int(f.read().split()[2])
            except (OSError, IndexError, ValueError):
                continue
            # utime and stime, the 14th and 15th fields of stat (12th and 13th after the name).
            spent = (int(fields[11]) + int(fields[12])) / CLOCK_TICKS
            cpu += spent
            runs[int(tid)] = scheduled
            times[int(tid)] = spent
            if names is not None and int(tid) not in names:
                names[int(tid)] = thread_name(pid, tid)
    return cpu, runs, times


def measure(roots, seconds, threads=0):
    """{name: (percent of one processor, wake-ups per second)} of each process tree in `roots`
    over the same `seconds`. Threads that start meanwhile count from their start. With `threads`,
    prints that many of each tree's threads that woke most."""
    names = {}
    before = {name: usage(pid, names) for name, pid in roots.items()}
    start = time.monotonic()
    time.sleep(seconds)
    after = {name: usage(pid, names) for name, pid in roots.items()}
    spent = time.monotonic() - start
    out = {}
    for name in roots:
        _, runs0, times0 = before[name]
        _, runs1, times1 = after[name]
        woken = {tid: n - runs0.get(tid, 0) for tid, n in runs1.items()}
        # Per thread, so that a thread that ended meanwhile takes nothing off the others.
        used = sum(t - times0.get(tid, 0) for tid, t in times1.items())
        out[name] = (100.0 * used / spent, sum(woken.values()) / spent)
        top = sorted(woken.items(), key=lambda kv: -kv[1])[:threads]
        if top:
            print("  %s: %s" % (name, ", ".join("%s %.1f/s %.2f%%" % (
                names[tid], n / spent, 100.0 * (times1[tid] - times0.get(tid, 0)) / spent) for tid, n in top)))
    return out


def window_class(data_dir):
    return "Pelnix.Main." + hashlib.sha256(os.path.realpath(data_dir).encode()).hexdigest()


class Service:
    """The stand-in chat service on a free loopback port, with its test routes."""

    def __init__(self):
        serve = os.path.join(ROOT, "tools", "fake-service", "serve.py")
        self.proc = subprocess.Popen([sys.executable, "-B", serve, "--host", "127.0.0.1", "--port", "0",
                                      "--test-controls"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                     text=True)
        line = self.proc.stdout.readline().strip()
        if not line.startswith("listening on "):
            raise SystemExit("the stand-in service did not start: %r" % line)
        self.url = line[len("listening on "):]

    def syncs(self):
        """How many sync requests the service has seen."""
        with urllib.request.urlopen(self.url.rstrip("/") + "/_test/requests", timeout=30) as r:
            log = json.loads(r.read())
        entries = log.get("requests", log) if isinstance(log, dict) else log
        return sum(1 for e in entries if "/sync" in e.get("path", ""))

    def stop(self):
        stop_process(self.proc)


def prepare(headless, env, signed_in, out, service):
    """Signs `signed_in` in (a new account) through the application's own back end, driven by the
    headless front end of the same build, and tells both data directories that closing the window
    keeps Pelnix in the tray. (The build measured has no test seams, so no WebDriver session.)"""
    for data_dir in (signed_in, out):
        calls = [{"id": 1, "command": "set_close_action", "args": {"action": "tray"}}]
        if data_dir == signed_in:
            calls.append({"id": 2, "command": "login", "args": {
                "server": service.url, "handle": "idle", "password": "idle-password-1", "register": True}})
        done = subprocess.run([headless], input="".join(json.dumps(c) + "\n" for c in calls),
                              env=dict(env, PELNIX_DATA_DIR=data_dir), capture_output=True, text=True,
                              timeout=120)
        answers = {}
        for line in done.stdout.splitlines():
            answer = json.loads(line)
            if "id" in answer:
                answers[answer["id"]] = answer
        for call in calls:
            if "ok" not in answers.get(call["id"], {}):
                raise SystemExit("%s on %s failed: %r %s" % (call["command"], data_dir,
                                                             answers.get(call["id"]), done.stderr[-2000:]))


def x11(tool, *args):
    return subprocess.run([tool, *args], capture_output=True, text=True, timeout=60)


def wait_shown(tool, cls, viewable, limit=60):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        info = x11(tool, "info", cls).stdout
        if info.startswith("viewable" if viewable else "unmapped"):
            return
        time.sleep(0.1)
    raise SystemExit("the window of class %s was not %s within %d s" % (cls, "shown" if viewable else "hidden", limit))


# The window of the polls' round trips alone (bench_poll_window).
POLLS_CLASS = "PelnixBench.Polls"


def one_round(app, polls, tool, env, dirs, service, seconds, settle, limit, threads):
    """{state: {side: (percent, wake-ups per second)}} of one start of the three sides: signed in,
    signed out, and the polls' round trips alone."""
    processes = {}
    holder = None
    classes = {side: window_class(data_dir) for side, data_dir in dirs.items()}
    classes["polls"] = POLLS_CLASS
    try:
        for side, data_dir in dirs.items():
            processes[side] = subprocess.Popen([app], env=dict(env, PELNIX_DATA_DIR=data_dir),
                                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                               stdin=subprocess.DEVNULL)
        processes["polls"] = subprocess.Popen([polls, POLLS_CLASS], env=env, stdout=subprocess.PIPE,
                                              stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
        for side, process in processes.items():
            if not startup.wait_for_signal(process.stdout, limit):
                raise SystemExit("the %s side showed no first call within %g s" % (side, limit))
        syncs = service.syncs()
        time.sleep(settle)
        if service.syncs() <= syncs:
            raise SystemExit("the signed-in side made no sync request: it is not signed in")
        for cls in classes.values():
            wait_shown(tool, cls, True)
        # Another application holds the focus.
        holder = subprocess.Popen([tool, "hold-focus"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        holder.stdout.readline()
        roots = {side: p.pid for side, p in processes.items()}
        results = {"shown, not focused": measure(roots, seconds, threads)}
        for cls in classes.values():
            x11(tool, "close", cls)
        for cls in classes.values():
            wait_shown(tool, cls, False)
        time.sleep(settle)
        results["hidden"] = measure(roots, seconds, threads)
        return results
    finally:
        if holder is not None:
            stop_process(holder, ask=holder.stdin.close)
        for process in processes.values():
            stop_process(process)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build", nargs="?", default="build/release")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--seconds", type=float, default=60.0, help="length of each measurement")
    parser.add_argument("--settle", type=float, default=10.0, help="wait before each measurement")
    parser.add_argument("--limit", type=float, default=60.0, help="seconds a start may take to its first call")
    parser.add_argument("--threads", type=int, default=0, help="list this many threads of each side that woke most")
    args = parser.parse_args()

    startup.with_display_and_bus(__file__)

    build = os.path.abspath(args.build)
    app = os.path.join(build, "bench", "startup", "bench_startup_app")
    tool = os.path.join(build, "bench", "idle", "bench_x11_tool")
    headless = os.path.join(build, "desktop", "pelnix-headless")
    polls = os.path.join(build, "bench", "idle", "bench_poll_window")
    for program in (app, tool, headless, polls):
        if not os.access(program, os.X_OK):
            raise SystemExit("%s is missing: build the release preset (cmake --preset release && cmake --build "
                             "--preset release --target bench_startup_app bench_x11_tool pelnix-headless bench_poll_window)" % program)
    startup.check_page(app)
    env = dict(os.environ, WEBKIT_DISABLE_COMPOSITING_MODE="1", NO_AT_BRIDGE="1", GTK_A11Y="none")
    work = tempfile.mkdtemp(prefix="pelnix-bench-idle-")
    # The saved sign-in is sealed under a key of this run, never a real keyring.
    env["XDG_CONFIG_HOME"] = os.path.join(work, "config")
    os.makedirs(env["XDG_CONFIG_HOME"])
    dirs = {"in": os.path.join(work, "signed-in"), "out": os.path.join(work, "signed-out")}
    service = Service()
    # A panel that shows tray icons is there (its watcher's name on the session bus): without one
    # the close button cannot keep the window in the tray, and the page asks what to do instead.
    tray = subprocess.Popen([tool, "own-name", "org.kde.StatusNotifierWatcher"], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, text=True)
    if tray.stdout.readline().strip() != "ready":
        raise SystemExit("could not own the tray watcher's name on the session bus")
    rounds = []
    print("load before: %s" % startup.load())
    try:
        prepare(headless, env, dirs["in"], dirs["out"], service)
        for n in range(args.rounds):
            results = one_round(app, polls, tool, env, dirs, service, args.seconds, args.settle, args.limit,
                                args.threads)
            rounds.append(results)
            for state, sides in results.items():
                print("round %d, %-18s in: %5.2f %% %6.1f/s   out: %5.2f %% %6.1f/s   polls alone: %5.2f %% %6.1f/s" % (
                    n + 1, state + ":", *sides["in"], *sides["out"], *sides["polls"]), flush=True)
    finally:
        service.stop()
        stop_process(tray, ask=tray.stdin.close)
        subprocess.run(["rm", "-rf", work])
    print("load after: %s" % startup.load())
    print("rounds: %d, %.0f s each state, settle %.0f s" % (args.rounds, args.seconds, args.settle))
    print("%-20s %12s %12s %12s %12s %10s %12s %12s" % ("median", "in CPU %", "out CPU %", "in wakes/s",
                                                        "out wakes/s", "CPU in/out", "polls CPU %", "polls wakes/s"))
    for state in rounds[0]:
        med = {side: [statistics.median(r[state][side][i] for r in rounds) for i in range(2)]
               for side in ("in", "out", "polls")}
        ratio = med["in"][0] / med["out"][0] if med["out"][0] > 0 else float("inf")
        print("%-20s %12.2f %12.2f %12.1f %12.1f %10.2f %12.2f %12.1f" % (
            state, med["in"][0], med["out"][0], med["in"][1], med["out"][1], ratio, med["polls"][0], med["polls"][1]))
    print("aim: CPU in/out at most 3, signed-in wake-ups at most 40 per second")


if __name__ == "__main__":
    main()
