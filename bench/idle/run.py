#!/usr/bin/env python3
"""Idle benchmark: the application signed in and left alone, next to the same application signed
out, both running in the same minutes (bench/idle/README.md).

    bench/idle/run.py [BUILD_DIR] [--rounds N] [--seconds S] [--settle S] [--threads N]
        [--conversations N [--contacts N] [--groups N] [--group-members N] [--messages N]]
        [--runtime] [--polls N]

With --conversations the stand-in is seeded by bench/years/seed.py and the signed-in side is its
long-time account, with its small account beside it; with --runtime the long-time account runs
once more with the private-chat runtime, the whole run in a network namespace of its own.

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
                with open(base + "schedstat") as f:
                    on_cpu, _, scheduled = (int(v) for v in f.read().split()[:3])
            except (OSError, ValueError):
                continue
            # The nanoseconds the thread ran (schedstat's first field), not stat's utime and
            # stime: those count whole clock ticks of 10 ms, coarser than the differences sought.
            spent = on_cpu / 1e9
            cpu += spent
            runs[int(tid)] = scheduled
            times[int(tid)] = spent
            if names is not None and int(tid) not in names:
                names[int(tid)] = thread_name(pid, tid)
    return cpu, runs, times


def resident_mib(pid):
    """The resident memory of the process `pid` alone (not its children), in MiB; 0 once it is
    gone."""
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) / 1024.0
    except OSError:
        pass
    return 0.0


def measure(roots, seconds, threads=0):
    """{name: (percent of one processor, wake-ups per second, resident MiB of the root process at
    the end)} of each process tree in `roots` over the same `seconds`. Threads that start
    meanwhile count from their start. With `threads`, prints that many of each tree's threads
    that woke most."""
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
        out[name] = (100.0 * used / spent, sum(woken.values()) / spent, resident_mib(roots[name]))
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


class Headless:
    """The application's back end on one data directory, driven through the headless front end of
    the same build (the build measured has no test seams, so no WebDriver session)."""

    def __init__(self, headless, env, data_dir):
        self.data_dir = data_dir
        self.process = subprocess.Popen([headless], env=dict(env, PELNIX_DATA_DIR=data_dir), stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.number = 0

    def call(self, command, args):
        """(milliseconds to the answer, what it answered, characters of the answer's line)."""
        self.number += 1
        started = time.monotonic()
        self.process.stdin.write(json.dumps({"id": self.number, "command": command, "args": args}) + "\n")
        self.process.stdin.flush()
        for line in self.process.stdout:
            answer = json.loads(line)
            if answer.get("id") == self.number:
                if "ok" not in answer:
                    raise SystemExit("%s on %s failed: %r" % (command, self.data_dir, answer))
                return 1000.0 * (time.monotonic() - started), answer["ok"], len(line)
        raise SystemExit("the headless front end on %s ended before it answered %s" % (self.data_dir, command))

    def catch_up(self):
        """Syncs until a sync answers unchanged: the whole history is stored. Returns the revision
        the page would hold."""
        _, answer, _ = self.call("sync", {})
        # A first sign-in answers once the first page is stored; the calls after it carry what
        # came after, until the whole history is stored.
        deadline = time.monotonic() + 1800
        while time.monotonic() < deadline:
            revision = answer["revision"]
            _, answer, _ = self.call("sync", {"revision": revision})
            if answer["revision"] == revision and answer["directory"] is None:
                return revision
            time.sleep(0.2)
        raise SystemExit("the history on %s was not caught up within 30 minutes" % self.data_dir)

    def time_polls(self, revision, count):
        """(median milliseconds, median characters, the back end's processor milliseconds per call)
        of `count` unchanged `sync` calls, each made once the last was answered."""
        times, sizes = [], []
        spent = usage(self.process.pid)[0]
        for _ in range(count):
            ms, answer, size = self.call("sync", {"revision": revision})
            if answer["revision"] != revision or answer["directory"] is not None:
                raise SystemExit("an unchanged sync on %s carried a change" % self.data_dir)
            times.append(ms)
            sizes.append(size)
        spent = usage(self.process.pid)[0] - spent
        return statistics.median(times), statistics.median(sizes), 1000.0 * spent / count

    def close(self):
        stop_process(self.process, ask=self.process.stdin.close)


def prepare(headless, env, dirs, accounts, service, polls):
    """Tells every data directory of `dirs` that closing the window keeps Pelnix in the tray, and
    signs each one of `accounts` ({side: (handle, password, register)}) in and syncs it until its
    whole history is stored, so that the rounds measure an idle application and not a catch-up;
    there, it times `polls` unchanged sync calls through the back end. Returns {side: (median
    milliseconds, median characters, processor milliseconds per call)} of those calls."""
    timed = {}
    for side, data_dir in dirs.items():
        backend = Headless(headless, env, data_dir)
        try:
            backend.call("set_close_action", {"action": "tray"})
            if side in accounts:
                handle, password, register = accounts[side]
                backend.call("login", {"server": service.url, "handle": handle, "password": password,
                                       "register": register})
                timed[side] = backend.time_polls(backend.catch_up(), polls)
        finally:
            backend.close()
    return timed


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


def udp_sockets(root):
    """How many UDP sockets the process tree under `root` holds (the private-chat service's QUIC
    endpoint and discovery are the only ones the application opens)."""
    inodes = set()
    for path in ("/proc/net/udp", "/proc/net/udp6"):
        try:
            with open(path) as f:
                inodes.update(line.split()[9] for line in list(f)[1:])
        except OSError:
            pass
    held = 0
    for pid in startup.descendants(root):
        try:
            fds = os.listdir("/proc/%d/fd" % pid)
        except OSError:
            continue
        for fd in fds:
            try:
                target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
            except OSError:
                continue
            if target.startswith("socket:[") and target[8:-1] in inodes:
                held += 1
    return held


def one_round(app, polls, tool, env, dirs, service, seconds, settle, limit, threads):
    """{state: {side: (percent, wake-ups per second, resident MiB)}} of one start of every side
    at once: the application on each data directory of `dirs` ({side: (data directory,
    environment)}) and the polls' round trips alone."""
    processes = {}
    holder = None
    classes = {side: window_class(data_dir) for side, (data_dir, _) in dirs.items()}
    classes["polls"] = POLLS_CLASS
    try:
        for side, (data_dir, side_env) in dirs.items():
            processes[side] = subprocess.Popen([app], env=dict(side_env, PELNIX_DATA_DIR=data_dir),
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
        if "lan" in processes and udp_sockets(processes["lan"].pid) == 0:
            raise SystemExit("the side with the private-chat runtime holds no UDP socket: its service did not start")
        for side in processes:
            if side not in ("lan", "polls") and udp_sockets(processes[side].pid) > 0:
                raise SystemExit("the %s side holds a UDP socket: a private-chat service runs there" % side)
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


def wire_bytes(url, token, count=21):
    """(bytes, median milliseconds to the first byte, median milliseconds to the last, new
    connections) of `count` answers to an unchanged sync request of the account of `token`,
    fetched one after the other by one curl on one kept-alive connection: the page every poll
    fetches, which carries the whole directory. The times are the stand-in's and curl's, not the
    application's."""
    query = "/v1/sync?after=%d&recall_after=%d&delivery_acks=true" % (1 << 50, 1 << 50)
    command = ["curl", "-s", "-H", "Authorization: Bearer " + token,
               "-w", "%{size_download} %{time_starttransfer} %{time_total} %{num_connects}\\n"]
    for _ in range(count):
        command += ["-o", "/dev/null", url.rstrip("/") + query]
    out = subprocess.run(command, capture_output=True, text=True, timeout=120, check=True).stdout
    rows = [[float(v) for v in line.split()] for line in out.splitlines() if line.strip()]
    return (int(rows[0][0]), 1000.0 * statistics.median(r[1] for r in rows),
            1000.0 * statistics.median(r[2] for r in rows), int(sum(r[3] for r in rows)))


# The network namespace of a run with the private-chat runtime: one veth pair with an address in
# a private range (the runtime's default mode approves it), so that discovery and the QUIC
# endpoint run and send their datagrams only inside it; loopback carries the stand-in service.
NAMESPACE_MARK = "PELNIX_BENCH_IDLE_NAMESPACE"
NAMESPACE_SETUP = ("ip link set lo up && ip link add idle0 type veth peer name idle1 && "
                   "ip addr add 10.203.0.1/24 dev idle0 && ip link set idle0 up && ip link set idle1 up && "
                   "exec \"$@\"")
# The LAN environment of every side but the one with the runtime: company mode with a subnet no
# adapter has, so that, as on a machine without a usable adapter, no approved interface is found
# and the runtime's service never starts.
NO_LAN = {"PELNIX_LAN_SITE_SUBNETS": "10.250.0.0/24", "PELNIX_LAN_PORT": "45000",
          "PELNIX_LAN_DISCOVERY_DOMAIN": "idle.example."}


def enter_namespace():
    """Runs this run again in a network namespace of its own (a user namespace too, when not
    root)."""
    if os.environ.get(NAMESPACE_MARK) == "1":
        return
    os.environ[NAMESPACE_MARK] = "1"
    user = [] if os.getuid() == 0 else ["-r"]
    os.execvp("unshare", ["unshare", "-n", *user, "--", "sh", "-c", NAMESPACE_SETUP, "sh", sys.executable,
                          os.path.abspath(__file__), *sys.argv[1:]])


def load_seed():
    return _load("bench_years_seed", os.path.join(ROOT, "bench", "years", "seed.py"))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build", nargs="?", default="build/release")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--seconds", type=float, default=60.0, help="length of each measurement")
    parser.add_argument("--settle", type=float, default=10.0, help="wait before each measurement")
    parser.add_argument("--limit", type=float, default=60.0, help="seconds a start may take to its first call")
    parser.add_argument("--threads", type=int, default=0, help="list this many threads of each side that woke most")
    parser.add_argument("--conversations", type=int, default=0,
                        help="seed the stand-in with this many conversations (bench/years/seed.py) and sign in "
                             "its long-time account, beside its small account; 0: a new empty account")
    parser.add_argument("--contacts", type=int, default=400)
    parser.add_argument("--groups", type=int, default=50)
    parser.add_argument("--group-members", type=int, default=50)
    parser.add_argument("--messages", type=int, default=100, help="messages of the seeded account's longest conversation")
    parser.add_argument("--runtime", action="store_true",
                        help="also run the signed-in account with the private-chat runtime, in a network namespace")
    parser.add_argument("--polls", type=int, default=100,
                        help="unchanged sync calls timed per signed-in account through the headless front end")
    args = parser.parse_args()

    if args.runtime:
        enter_namespace()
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
    env = {k: v for k, v in os.environ.items() if not k.startswith("PELNIX_LAN_")}
    env.update(WEBKIT_DISABLE_COMPOSITING_MODE="1", NO_AT_BRIDGE="1", GTK_A11Y="none")
    work = tempfile.mkdtemp(prefix="pelnix-bench-idle-")
    # The saved sign-in is sealed under a key of this run, never a real keyring.
    env["XDG_CONFIG_HOME"] = os.path.join(work, "config")
    os.makedirs(env["XDG_CONFIG_HOME"])
    no_lan = dict(env, **NO_LAN)
    sides = ["in", "out"] + (["small"] if args.conversations else []) + (["lan"] if args.runtime else [])
    dirs = {side: (os.path.join(work, side), env if side == "lan" else no_lan) for side in sides}
    service = Service()
    # A panel that shows tray icons is there (its watcher's name on the session bus): without one
    # the close button cannot keep the window in the tray, and the page asks what to do instead.
    tray = subprocess.Popen([tool, "own-name", "org.kde.StatusNotifierWatcher"], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, text=True)
    if tray.stdout.readline().strip() != "ready":
        raise SystemExit("could not own the tray watcher's name on the session bus")
    rounds = []
    wire = {}
    print("load before: %s" % startup.load())
    try:
        if args.conversations:
            seeder = load_seed()
            seeded = seeder.seed(service.url, contacts=args.contacts, conversations=args.conversations,
                                 big_messages=args.messages, groups=args.groups, group_members=args.group_members,
                                 log=lambda text: print("  seeding: " + text, flush=True))
            print("seeded: %d conversations (%d groups of %d members), %d requests in %.0f s, load %s" % (
                len(seeded.conversations), len(seeded.groups), args.group_members, seeded.requests, seeded.seconds,
                startup.load()), flush=True)
            big = (seeder.BIG, seeder.PASSWORD, False)
            accounts = {"in": big, "small": (seeder.SMALL, seeder.PASSWORD, False)}
            tokens = {"in": seeded.people[seeder.BIG].token, "small": seeded.people[seeder.SMALL].token}
        else:
            big = ("idle", "idle-password-1", True)
            accounts = {"in": big}
            tokens = {}
        if args.runtime:
            accounts["lan"] = (big[0], big[1], False)
        polled = prepare(headless, no_lan, {side: d for side, (d, _) in dirs.items()}, accounts, service, args.polls)
        for side, token in tokens.items():
            wire[side] = wire_bytes(service.url, token)
        print("unchanged sync through the back end, median of %d (load %s): %s" % (args.polls, startup.load(), ", ".join(
            "%s %.2f ms (%.3f ms of processor time), %d characters" % (side, ms, cpu, size)
            for side, (ms, size, cpu) in polled.items())), flush=True)
        for side, (size, first, whole, connections) in wire.items():
            print("sync page on the wire, %s: %d bytes; curl straight at the stand-in, median of 21 (load %s): "
                  "first byte %.2f ms, whole %.2f ms, %d new connections" % (
                      side, size, startup.load(), first, whole, connections))
        for n in range(args.rounds):
            results = one_round(app, polls, tool, env, dirs, service, args.seconds, args.settle, args.limit,
                                args.threads)
            rounds.append(results)
            for state, measured in results.items():
                print("round %d, %-18s %s   load %s" % (n + 1, state + ":", "   ".join(
                    "%s: %6.3f %% %6.1f/s %5.0f MiB" % (side, *measured[side]) for side in measured),
                    startup.load()), flush=True)
    finally:
        service.stop()
        stop_process(tray, ask=tray.stdin.close)
        subprocess.run(["rm", "-rf", work])
    print("load after: %s" % startup.load())
    print("rounds: %d, %.0f s each state, settle %.0f s" % (args.rounds, args.seconds, args.settle))
    for state in rounds[0]:
        med = {side: [statistics.median(r[state][side][i] for r in rounds) for i in range(3)] for side in rounds[0][state]}
        print("median, %s: %s" % (state, "   ".join("%s %.3f %% %.1f/s %.0f MiB" % (side, *m) for side, m in med.items())))
        # How far the rounds spread: a difference between sides below it says nothing.
        print("  spread of the rounds, %s: %s" % (state, "   ".join("%s %.3f to %.3f %%, %.1f to %.1f/s" % (
            side, min(r[state][side][0] for r in rounds), max(r[state][side][0] for r in rounds),
            min(r[state][side][1] for r in rounds), max(r[state][side][1] for r in rounds)) for side in med)))

        def ratio(a, b, i):
            return med[a][i] / med[b][i] if med[b][i] > 0 else float("inf")
        line = "  CPU in/out %.2f, in/polls alone: CPU %.2f, wake-ups %.2f" % (
            ratio("in", "out", 0), ratio("in", "polls", 0), ratio("in", "polls", 1))
        if "small" in med:
            line += "; small/polls alone: CPU %.2f, wake-ups %.2f" % (ratio("small", "polls", 0), ratio("small", "polls", 1))
        if "lan" in med:
            line += "; with the runtime/without: CPU %.2f, wake-ups %.2f, memory %+.1f MiB" % (
                ratio("lan", "in", 0), ratio("lan", "in", 1), med["lan"][2] - med["in"][2])
        print(line)


if __name__ == "__main__":
    main()
