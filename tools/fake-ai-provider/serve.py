#!/usr/bin/env python3
"""A stand-in AI provider for Pelnix tests: the "responses" and "models" calls as the three
providers answer them, over HTTPS on loopback, scripted per test through a plain-HTTP control
port of its own.

    python3 tools/fake-ai-provider/serve.py --tls-cert C --tls-key K [--host 127.0.0.1] [--port 0]

Standard library only. The first line on stdout is "listening on https://HOST:PORT/", the second
"control on http://HOST:PORT/". SIGTERM and SIGINT stop it. The control routes are described in
README.md.
"""

import argparse
import base64
import json
import signal
import socket
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import urlsplit

DEFAULT_MODELS = ["gpt-4.1-mini", "deepseek-chat", "grok-3"]
MAX_REQUEST_BODY = 4 * 1024 * 1024


class State:
    """Everything a test scripts and reads back, behind one lock."""

    def __init__(self):
        self.lock = threading.Lock()
        self.reset()

    def reset(self):
        self.log = []
        self.script = []
        self.keys = None  # None: any non-empty bearer key is accepted
        self.models = list(DEFAULT_MODELS)
        # Set by /_test/release: held answers go on (and later ones are held no more).
        self.released = threading.Event()

    def take_scripted(self, name):
        with self.lock:
            for i, entry in enumerate(self.script):
                if entry.get("path") in (None, name):
                    return self.script.pop(i)
        return None


def error_body(message, kind, code):
    return {"error": {"message": message, "type": kind, "param": None, "code": code}}


def answer_text(body):
    """What the stand-in says: the model and the prompt it was asked, so a test can tell which
    request it answered."""
    try:
        context = json.loads(body["input"][1]["content"])
        prompt = context.get("prompt", "")
    except (KeyError, IndexError, TypeError, ValueError, AttributeError):
        prompt = ""
    return f"Answer from {body.get('model', '?')}: {prompt}"


def responses_answer(body):
    output = []
    if "reasoning" in body:
        # Reasoning models put their (here empty) summary first.
        output.append({"id": "rs_1", "type": "reasoning", "summary": []})
    output.append({
        "id": "msg_1", "type": "message", "status": "completed", "role": "assistant",
        "content": [{"type": "output_text", "text": answer_text(body), "annotations": []}],
    })
    return {"id": "resp_1", "object": "response", "status": "completed", "model": body.get("model"),
            "output": output, "usage": {"input_tokens": 1, "output_tokens": 1}}


class ProviderHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "pelnix-fake-ai-provider"
    disable_nagle_algorithm = True

    def log_message(self, format, *args):
        pass

    def do_GET(self):
        self.serve()

    do_POST = do_PUT = do_DELETE = do_GET

    def serve(self):
        state = self.server.state
        length = int(self.headers.get("content-length", "0") or "0")
        if length > MAX_REQUEST_BODY:
            self.close_connection = True
            return
        body = self.rfile.read(length) if length else b""
        parts = urlsplit(self.path)
        with state.lock:
            state.log.append({
                "index": len(state.log), "method": self.command, "path": parts.path, "query": parts.query,
                "headers": [[k, v] for k, v in self.headers.items()],
                "body_b64": base64.b64encode(body).decode("ascii"),
            })
        name = parts.path.rsplit("/", 1)[-1]
        scripted = state.take_scripted(name)
        if scripted is not None:
            return self.send_scripted(scripted)
        self.answer_as_provider(name, body)

    def answer_as_provider(self, name, body):
        state = self.server.state
        auth = self.headers.get("authorization", "")
        key = auth[len("Bearer "):] if auth.startswith("Bearer ") else ""
        with state.lock:
            keys = state.keys
            models = list(state.models)
        if not key or (keys is not None and key not in keys):
            return self.send_json(401, error_body("Incorrect API key provided.", "invalid_request_error",
                                                  "invalid_api_key"))
        if name == "models" and self.command == "GET":
            return self.send_json(200, {"object": "list", "data": [
                {"id": m, "object": "model", "created": 1700000000, "owned_by": "stand-in"} for m in models]})
        if name == "responses" and self.command == "POST":
            try:
                request = json.loads(body)
                if not isinstance(request, dict):
                    raise ValueError
            except ValueError:
                return self.send_json(400, error_body("We could not parse the JSON body of your request.",
                                                      "invalid_request_error", None))
            return self.send_json(200, responses_answer(request))
        self.send_json(404, error_body("Unknown request URL.", "invalid_request_error", "unknown_url"))

    def send_json(self, status, value, reason=None):
        data = json.dumps(value).encode()
        self.send_response(status, reason)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def send_scripted(self, entry):
        """One scripted answer: status and reason, headers, a body (text or JSON, optionally padded
        with JSON white space to `pad_to` bytes), a wait for /_test/release (`hold`), a delay
        before the status, a pause between chunks, or a body cut off after `cut_after` bytes."""
        if entry.get("hold"):
            self.server.state.released.wait()
        time.sleep(entry.get("delay_ms", 0) / 1000)
        body = entry.get("body", "")
        if not isinstance(body, str):
            body = json.dumps(body)
        data = body.encode()
        if "pad_to" in entry:
            data += b" " * (entry["pad_to"] - len(data))
        self.send_response(entry.get("status", 200), entry.get("reason"))
        headers = {"Content-Type": "application/json"}
        headers.update(entry.get("headers", {}))
        for k, v in headers.items():
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        cut = entry.get("cut_after")
        pause = entry.get("chunk_delay_ms", 0) / 1000
        to_send = data if cut is None else data[:cut]
        step = 16384
        try:
            for start in range(0, len(to_send), step):
                self.wfile.write(to_send[start:start + step])
                self.wfile.flush()
                if pause:
                    time.sleep(pause)
        except OSError:
            pass
        if cut is not None:
            self.close_connection = True
            try:
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


class ControlHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, format, *args):
        pass

    def do_GET(self):
        self.control()

    do_POST = do_DELETE = do_GET

    def control(self):
        state = self.server.state
        length = int(self.headers.get("content-length", "0") or "0")
        raw = self.rfile.read(length) if length else b""
        try:
            body = json.loads(raw) if raw else {}
        except ValueError:
            return self.reply(400, {"error": "the control body is no JSON"})
        path = urlsplit(self.path).path
        route = (self.command, path)
        with state.lock:
            if route == ("GET", "/_test/requests"):
                return self.reply(200, {"requests": list(state.log)})
            if route == ("DELETE", "/_test/requests"):
                state.log.clear()
            elif route == ("POST", "/_test/reset"):
                state.released.set()  # nothing stays held by a reset
                state.reset()
            elif route == ("POST", "/_test/release"):
                state.released.set()
            elif route == ("POST", "/_test/script"):
                state.script.append(body)
            elif route == ("POST", "/_test/keys"):
                state.keys = body.get("keys")
            elif route == ("POST", "/_test/models"):
                state.models = body.get("models", [])
            else:
                return self.reply(404, {"error": "no such control"})
        self.reply(200, None)

    def reply(self, status, value):
        data = b"" if value is None else json.dumps(value).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(data)
        self.close_connection = True


class TlsServer(ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, address, handler, context, state):
        super().__init__(address, handler)
        self.context = context
        self.state = state

    def get_request(self):
        sock, address = super().get_request()
        return self.context.wrap_socket(sock, server_side=True, do_handshake_on_connect=False), address

    def finish_request(self, request, client_address):
        # The handshake runs in the connection's own thread, so a slow client holds up nobody.
        try:
            request.settimeout(10)
            request.do_handshake()
            request.settimeout(None)
        except (OSError, ssl.SSLError):
            request.close()
            return
        super().finish_request(request, client_address)


class ControlServer(ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, address, state):
        super().__init__(address, ControlHandler)
        self.state = state


def main(argv):
    parser = argparse.ArgumentParser(description="Stand-in AI provider for Pelnix tests.")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--tls-cert", required=True)
    parser.add_argument("--tls-key", required=True)
    parser.add_argument("--test-controls", action="store_true",
                        help="accepted for the test helpers' sake: the control port is always served")
    args = parser.parse_args(argv)

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.tls_cert, args.tls_key)
    state = State()
    provider = TlsServer((args.host, args.port), ProviderHandler, context, state)
    control = ControlServer((args.host, 0), state)
    print(f"listening on https://{args.host}:{provider.server_address[1]}/", flush=True)
    print(f"control on http://{args.host}:{control.server_address[1]}/", flush=True)

    def stop(*_):
        for server in (provider, control):
            threading.Thread(target=server.shutdown, daemon=True).start()

    for number in (signal.SIGTERM, signal.SIGINT):
        signal.signal(number, stop)
    threading.Thread(target=control.serve_forever, kwargs={"poll_interval": 0.1}, daemon=True).start()
    provider.serve_forever(poll_interval=0.1)
    provider.server_close()
    control.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
