#!/usr/bin/env python3
"""Start-up benchmark of the desktop shell against a bare GTK + WebKitGTK window.

    bench/startup/run.py [BUILD_DIR] [--rounds N] [--idle SECONDS]

BUILD_DIR is a build of the "release" preset (default build/release). For both programs, both
showing bench/startup/page, it measures:
  - the time from starting the process to the page's first script reaching the back end;
  - the resident memory (RSS, and PSS) of the program and the WebKit processes it started, once
    it has been idle for a while after that first script.
Rounds alternate between the two programs; the medians and the ratios shell / bare are printed.
Without an X display it runs itself again under xvfb-run. Both programs run without a session
bus: WebKit asks the session bus for the accessibility bus, whose start on demand varies by
seconds from one run to the next and would drown what is measured here (the tray icon then
takes its fallback form).
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))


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
    rss = pss = 0
    for pid in descendants(root):
        try:
            with open("/proc/%d/smaps_rollup" % pid) as f:
                for line in f:
                    if line.startswith("Rss:"):
                        rss += int(line.split()[1])
                    elif line.startswith("Pss:"):
                        pss += int(line.split()[1])
        except OSError:
            pass
    return rss, pss


def measure(command, env, idle):
    start = time.monotonic()
    process = subprocess.Popen(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                               stdin=subprocess.DEVNULL, text=True)
    try:
        for line in process.stdout:
            if line.strip() == "first-script":
                break
        else:
            raise SystemExit("%s ended before its page's first script" % command[0])
        first_script = time.monotonic() - start
        time.sleep(idle)
        rss, pss = memory_kib(process.pid)
    finally:
        process.terminate()
        process.wait()
    return first_script, rss, pss


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build", nargs="?", default="build/release")
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--idle", type=float, default=3.0)
    args = parser.parse_args()

    if not os.environ.get("DISPLAY"):
        os.execvp("xvfb-run", ["xvfb-run", "-a", "-s", "-screen 0 1280x1024x24 -nolisten tcp",
                               sys.executable, *sys.argv])

    build = os.path.abspath(args.build)
    shell_app = os.path.join(build, "bench", "startup", "bench_startup_app")
    bare = os.path.join(build, "bench", "startup", "bench_bare_window")
    page = os.path.join(HERE, "page")
    env = dict(os.environ, WEBKIT_DISABLE_COMPOSITING_MODE="1", NO_AT_BRIDGE="1")
    env.pop("DBUS_SESSION_BUS_ADDRESS", None)

    # Both keep their web view data between rounds (the bare window in WebKit's default
    # folders), as on any start but the first; a first round of each warms them up.
    data = tempfile.mkdtemp(prefix="pelnix-bench-")
    shell_env = dict(env, PELNIX_DATA_DIR=data)
    results = {"shell": [], "bare": []}
    try:
        measure([shell_app], shell_env, 0)
        measure([bare, page], env, 0)
        for _ in range(args.rounds):
            results["shell"].append(measure([shell_app], shell_env, args.idle))
            results["bare"].append(measure([bare, page], env, args.idle))
    finally:
        shutil.rmtree(data, ignore_errors=True)

    medians = {name: [statistics.median(r[i] for r in rounds) for i in range(3)]
               for name, rounds in results.items()}
    print("rounds: %d, idle wait: %.1f s" % (args.rounds, args.idle))
    print("%-6s %18s %14s %14s" % ("", "first script (ms)", "RSS (MiB)", "PSS (MiB)"))
    for name in ("shell", "bare"):
        t, rss, pss = medians[name]
        print("%-6s %18.0f %14.1f %14.1f" % (name, t * 1000, rss / 1024, pss / 1024))
    s, b = medians["shell"], medians["bare"]
    print("ratio  %18.2f %14.2f %14.2f   (aim: at most 1.2)" % (s[0] / b[0], s[1] / b[1], s[2] / b[2]))


if __name__ == "__main__":
    main()
