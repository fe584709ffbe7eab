#!/usr/bin/env python3
"""The anonymous memory of pelnix-headless (the application's back end and dispatcher, as the
window runs them) over many cycles of one upload of 1 MiB, its download and two sign-outs, against
the stand-in chat service (tools/fake-service) on loopback. A cycle: alice signs in with her
password, shares a file of 1 MiB (the native dialog answered by the driver's script), waits until
it is uploaded and signs out; bob signs in, syncs, saves the attachment, waits until it is
downloaded and signs out.

    cmake --preset release && cmake --build --preset release --target pelnix-headless
    bench/transfer/soak.py [--headless PATH] [--cycles N] [--every N] [--env NAME=VALUE ...]

Prints the process's RssAnon (/proc/PID/status) every N cycles (default 50), then the growth
from the report after the first N cycles (once the caches have filled) to the last, and the
machine's load before and after. `--env MALLOC_MMAP_THRESHOLD_=131072` runs the process with
that variable, for a comparison. The transfer rows stay, as they do in the application, so the
list that the waits poll (every 50 ms) grows by a row per account and cycle; `--forget-rows`
deletes the complete ones from the profiles while signed out, so that it stays short."""

import argparse
import hashlib
import os
import shutil
import sqlite3
import sys
import tempfile
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
sys.path.insert(0, os.path.join(ROOT, "tests", "integration", "headless"))
from processes import stop_process  # noqa: E402
from stand_in import Service  # noqa: E402


def anonymous_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("RssAnon:"):
                return int(line.split()[1])
    raise RuntimeError("no RssAnon")


def settled(client, attachment):
    until = time.monotonic() + 120
    while time.monotonic() < until:
        for t in client.ok("transfers"):
            if t["attachment"]["id"] == attachment and t["status"] != "running":
                if t["status"] != "complete":
                    raise RuntimeError(f"transfer ended {t['status']}: {t['error']}")
                return
        time.sleep(0.05)
    raise RuntimeError("the transfer did not end")


def forget_complete_transfers(data_dir):
    profiles = os.path.join(data_dir, "profiles")
    for name in os.listdir(profiles):
        db = sqlite3.connect(os.path.join(profiles, name, "chat.sqlite3"), timeout=10)
        with db:
            db.execute("DELETE FROM transfers WHERE json_extract(payload, '$.status') = 'complete'")
        db.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--headless", default=os.path.join(ROOT, "build", "release", "desktop", "pelnix-headless"))
    parser.add_argument("--cycles", type=int, default=1000)
    parser.add_argument("--every", type=int, default=50)
    parser.add_argument("--env", action="append", default=[])
    parser.add_argument("--forget-rows", action="store_true")
    options = parser.parse_args()

    load_before = open("/proc/loadavg").read().split()[:3]
    work = tempfile.mkdtemp(prefix="pelnix-soak-")
    service = Service("--seed", "demo")
    # The driver of the headless suites, which starts the process with this environment.
    os.environ.update(PELNIX_HEADLESS=options.headless, XDG_CONFIG_HOME=os.path.join(work, "config"),
                      DBUS_SESSION_BUS_ADDRESS="unix:path=/nonexistent/pelnix-soak-bus")
    for pair in options.env:
        name, _, value = pair.partition("=")
        os.environ[name] = value
    from test_headless_chat import Client
    data = os.path.join(work, "data")
    content = hashlib.sha256(b"soak").digest() * (1 << 15)  # 1 MiB
    source = os.path.join(work, "report.bin")
    with open(source, "wb") as f:
        f.write(content)
    client = Client(data)
    try:
        alice = client.ok("login", server=service.url, handle="alice", password="pelnix-alice", register=False)
        bob_id = client.ok("find_user", handle="bob")["id"]
        chat = client.ok("create_conversation", request={"kind": "direct", "contact_id": bob_id})
        client.ok("logout")
        del alice
        started = time.monotonic()
        reports = []
        for cycle in range(1, options.cycles + 1):
            client.ok("login", server=service.url, handle="alice", password="pelnix-alice", register=False)
            client.ok("sync")
            client.script_dialog([source])
            shared = client.ok("share", conversation=chat, source={"kind": "file"})
            attachment = shared["attachment"]["id"]
            settled(client, attachment)
            client.ok("logout")

            client.ok("login", server=service.url, handle="bob", password="pelnix-bob", register=False)
            client.ok("sync")
            target = os.path.join(work, "saved.bin")
            client.script_dialog([target])
            client.ok("save_attachment", id=attachment)
            settled(client, attachment)
            client.ok("logout")
            os.unlink(target)
            if options.forget_rows:
                forget_complete_transfers(data)
            if cycle % options.every == 0:
                kib = anonymous_kib(client.proc.pid)
                reports.append((cycle, kib))
                print(f"cycle {cycle:5}: RssAnon {kib / 1024:6.1f} MiB, {time.monotonic() - started:6.0f} s",
                      flush=True)
        first, last = reports[0], reports[-1]
        print(f"growth from cycle {first[0]} to {last[0]}: {(last[1] - first[1]) / 1024:+.1f} MiB; "
              f"lowest {min(k for _, k in reports) / 1024:.1f}, highest {max(k for _, k in reports) / 1024:.1f} MiB")
    finally:
        stop_process(client.proc)
        service.stop()
        shutil.rmtree(work, ignore_errors=True)
    print(f"load average before: {' '.join(load_before)}, after: {' '.join(open('/proc/loadavg').read().split()[:3])}")


if __name__ == "__main__":
    main()
