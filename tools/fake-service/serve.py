#!/usr/bin/env python3
"""The stand-in chat service for Pelnix tests and local development.

    python3 tools/fake-service/serve.py --host 127.0.0.1 --port 0 [--state FILE]
        [--seed demo] [--test-controls] [--tls-cert C --tls-key K] [--log-requests]

The first line on stdout is always "listening on http://HOST:PORT/" (https with TLS);
demo credentials go to stderr. SIGTERM and SIGINT stop the service cleanly.
"""

import argparse
import os
import signal
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from app import App  # noqa: E402
from controls import Controls  # noqa: E402
from files import FolderBlobs  # noqa: E402
from http_layer import make_server  # noqa: E402
from model import Service  # noqa: E402
from seed import seed_demo  # noqa: E402
from store import StateFile  # noqa: E402


def parse_args(argv):
    parser = argparse.ArgumentParser(description="Stand-in chat service for Pelnix.")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0, help="0 picks a free port")
    parser.add_argument("--state", help="keep the state in this file (and FILE.blobs/)")
    parser.add_argument("--seed", choices=["demo"], help="create demo accounts when empty")
    parser.add_argument("--test-controls", action="store_true", help="serve the /_test/ routes")
    parser.add_argument("--tls-cert", help="PEM certificate chain; serves https")
    parser.add_argument("--tls-key", help="PEM private key for --tls-cert")
    parser.add_argument("--log-requests", action="store_true",
                        help="print method, path and status of each request to stderr")
    args = parser.parse_args(argv)
    if bool(args.tls_cert) != bool(args.tls_key):
        parser.error("--tls-cert and --tls-key go together")
    return args


def build_service(state_path):
    if not state_path:
        return Service()
    store = StateFile(state_path)
    return Service(store=store, blobs=FolderBlobs(store.blob_folder))


def main(argv=None):
    args = parse_args(sys.argv[1:] if argv is None else argv)
    svc = build_service(args.state)

    def reseed(name):
        wanted = args.seed if name == "default" else name
        return seed_demo(svc) if wanted == "demo" else []

    credentials = reseed("default")
    controls = Controls(svc, reseed) if args.test_controls else None
    server = make_server(args.host, args.port, App(svc, controls, args.log_requests),
                         args.tls_cert, args.tls_key)
    host = f"[{args.host}]" if ":" in args.host else args.host
    scheme = "https" if args.tls_cert else "http"
    print(f"listening on {scheme}://{host}:{server.server_address[1]}/", flush=True)
    for handle, password in credentials:
        print(f"demo account: handle {handle}, password {password}", file=sys.stderr, flush=True)

    def stop(*_):
        # shutdown() waits for serve_forever() to return, so it cannot run on this thread.
        if controls:
            controls.stopping.set()
        threading.Thread(target=server.shutdown, daemon=True).start()

    for number in (signal.SIGTERM, signal.SIGINT):
        signal.signal(number, stop)
    server.serve_forever(poll_interval=0.1)
    server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
