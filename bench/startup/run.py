#!/usr/bin/env python3
"""Start-up benchmark of the application against a bare GTK + WebKitGTK window (bench/startup/README.md).

    bench/startup/run.py [BUILD_DIR] [--rounds N] [--idle SECONDS] [--limit SECONDS]

BUILD_DIR is a build of the "release" preset (default build/release). Both programs show the
application's page, ui/dist: the application as it embedded ui/dist when it was built, the bare
window from the folder. For each it measures:
  - the time from starting the process to the page's first call reaching the back end;
  - the memory (RSS, PSS and anonymous) of the program and the WebKit processes it started,
    once it has been idle for a while after that first call.
Rounds alternate between the two programs; the medians and the ratios application / bare are
printed with the machine's load. A program that shows no first call within --limit seconds ends
the run with a message saying so. Without an X display it runs itself again under xvfb-run, and
without a session bus under scripts/with-session-bus, as the shell tests do.
"""

import argparse
import os
import select
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
from processes import stop_process  # noqa: E402
PAGE = os.path.join(ROOT, "ui", "dist")
SIGNAL = b"first-script"


def descendants(root):
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        children.setdefault(int(fields[1]), []).append(int(entry))
    out, todo = [], [root]
    while todo:
        pid = todo.pop()
        out.append(pid)
        todo.extend(children.get(pid, []))
    return out


def memory_kib(root):
    """RSS, PSS and anonymous memory of `root` and its descendants."""
    wanted = {"Rss:": 0, "Pss:": 1, "Anonymous:": 2}
    sums = [0, 0, 0]
    for pid in descendants(root):
        try:
            with open("/proc/%d/smaps_rollup" % pid) as f:
                for line in f:
                    fields = line.split()
                    if fields and fields[0] in wanted:
                        sums[wanted[fields[0]]] += int(fields[1])
        except OSError:
            pass
    return tuple(sums)


def wait_for_signal(stream, limit):
    """Reads `stream` until a line is SIGNAL: True; False when the stream ends first; None when
    `limit` seconds pass first."""
    deadline = time.monotonic() + limit
    fd = stream.fileno()
    pending = b""
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            return None
        if not select.select([fd], [], [], left)[0]:
            continue
        chunk = os.read(fd, 4096)
        if not chunk:
            return False
        lines = (pending + chunk).split(b"\n")
        pending = lines.pop()
        if any(line.strip() == SIGNAL for line in lines):
            return True


def measure(command, env, idle, limit):
    """(seconds to the first call, RSS KiB, PSS KiB, anonymous KiB) of one start of `command`."""
    with tempfile.TemporaryFile() as errors:
        start = time.monotonic()
        process = subprocess.Popen(command, env=env, stdout=subprocess.PIPE, stderr=errors,
                                   stdin=subprocess.DEVNULL)
        try:
            seen = wait_for_signal(process.stdout, limit)
            first_script = time.monotonic() - start
            if seen:
                time.sleep(idle)
                memory = memory_kib(process.pid)
        finally:
            stop_process(process)
        if seen:
            return (first_script, *memory)
        errors.seek(0)
        said = errors.read().decode(errors="replace").splitlines()[-15:]
    what = ("showed no first call from its page within %g s" % limit if seen is None
            else "ended (exit code %s) before its page's first call" % process.returncode)
    raise SystemExit("%s %s. Its last lines on the standard error stream:\n%s"
                     % (os.path.basename(command[0]), what, "\n".join(said) or "(none)"))


def has_session_bus():
    runtime = os.environ.get("XDG_RUNTIME_DIR")
    return bool(os.environ.get("DBUS_SESSION_BUS_ADDRESS")
                or (runtime and os.path.exists(os.path.join(runtime, "bus"))))


def with_display_and_bus(script):
    """Runs `script` (this run's own file, with its arguments) again under xvfb-run when there is
    no X display, and under scripts/with-session-bus when there is no session bus; returns when
    both are there."""
    again = [sys.executable, os.path.abspath(script), *sys.argv[1:]]
    with_bus = os.path.join(ROOT, "scripts", "with-session-bus")
    if not os.environ.get("DISPLAY"):
        os.execvp("xvfb-run", ["xvfb-run", "-a", "-s", "-screen 0 1280x1024x24 -nolisten tcp", with_bus, *again])
    if not has_session_bus():
        os.execv(with_bus, [with_bus, *again])


def check_page(app):
    if not os.path.isfile(os.path.join(PAGE, "index.html")):
        raise SystemExit("%s has no index.html: run scripts/build-page, then build the release preset" % PAGE)
    built = os.path.getmtime(app)
    for base, _, names in os.walk(PAGE):
        for name in names:
            if os.path.getmtime(os.path.join(base, name)) > built:
                raise SystemExit("%s changed after %s was built, so the two would not show the same page: "
                                 "build the release preset again" % (PAGE, app))


def load():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build", nargs="?", default="build/release")
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--idle", type=float, default=3.0)
    parser.add_argument("--limit", type=float, default=60.0,
                        help="seconds a program may take to its page's first call")
    args = parser.parse_args()

    with_display_and_bus(__file__)

    build = os.path.abspath(args.build)
    app = os.path.join(build, "bench", "startup", "bench_startup_app")
    bare = os.path.join(build, "bench", "startup", "bench_bare_window")
    for program in (app, bare):
        if not os.access(program, os.X_OK):
            raise SystemExit("%s is missing: build the release preset (cmake --preset release && "
                             "cmake --build --preset release --target bench_startup_app bench_bare_window)" % program)
    check_page(app)
    # As the shell tests run: no GL under Xvfb, and no accessibility bus to start.
    env = dict(os.environ, WEBKIT_DISABLE_COMPOSITING_MODE="1", NO_AT_BRIDGE="1", GTK_A11Y="none")

    # Both keep their web view data between rounds, as on any start but the first; a first round
    # of each warms them up.
    data = tempfile.mkdtemp(prefix="pelnix-bench-")
    sides = {
        "app": ([app], dict(env, PELNIX_DATA_DIR=os.path.join(data, "app"))),
        "bare": ([bare, PAGE, os.path.join(data, "bare")], env),
    }
    results = {name: [] for name in sides}
    print("load before: %s" % load())
    try:
        for command, side_env in sides.values():
            measure(command, side_env, 0, args.limit)
        for round_ in range(args.rounds):
            # Each side goes first in every other round.
            order = ("app", "bare") if round_ % 2 == 0 else ("bare", "app")
            for name in order:
                results[name].append(measure(*sides[name], args.idle, args.limit))
    finally:
        shutil.rmtree(data, ignore_errors=True)

    print("load after: %s" % load())
    print("rounds: %d, idle wait: %.1f s" % (args.rounds, args.idle))
    for name, rounds in results.items():
        print("%-5s first call (ms): %s" % (name, " ".join("%.0f" % (r[0] * 1000) for r in rounds)))
        print("%-5s PSS (MiB):       %s" % (name, " ".join("%.1f" % (r[2] / 1024) for r in rounds)))
        print("%-5s anon (MiB):      %s" % (name, " ".join("%.1f" % (r[3] / 1024) for r in rounds)))
    medians = {name: [statistics.median(r[i] for r in rounds) for i in range(4)]
               for name, rounds in results.items()}
    print("%-6s %16s %10s %10s %10s" % ("median", "first call (ms)", "RSS (MiB)", "PSS (MiB)", "anon (MiB)"))
    for name in sides:
        t, rss, pss, anon = medians[name]
        print("%-6s %16.0f %10.1f %10.1f %10.1f" % (name, t * 1000, rss / 1024, pss / 1024, anon / 1024))
    a, b = medians["app"], medians["bare"]
    print("ratio  %16.2f %10.2f %10.2f %10.2f   (aim: at most 1.2)" % tuple(x / y for x, y in zip(a, b)))
    # The two starts of a round meet nearly the same state of the machine.
    paired = [statistics.median(x[i] / y[i] for x, y in zip(results["app"], results["bare"])) for i in range(4)]
    print("median of the rounds' ratios: first call %.2f, RSS %.2f, PSS %.2f, anon %.2f" % tuple(paired))


if __name__ == "__main__":
    main()
