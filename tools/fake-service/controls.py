"""Test controls under /_test/: reset, the request log, fault injection, the service
clock, raw sync pages, session revocation and bulk seeding. They exist only when the service was
started with --test-controls."""

import base64
import itertools
import json
import re
import threading
from collections import deque

from bulk import bulk_seed
from wire import (Body, Response, ServiceError, dumps, empty_response, error_response,
                  json_response)

FAULT_KINDS = ("pass", "status", "non_json", "oversized", "drop", "truncate", "too_long", "trickle")
DEFAULT_OVERSIZE = 16 * 1024 * 1024 + 1
NON_JSON_BODY = b"<html><body><h1>502 Bad Gateway</h1></body></html>"


def _canned_body(fields):
    """The body a fault names: "error", "json", "raw" or "body_b64"; None when it names none."""
    if fields.get("error") is not None:
        return dumps({"error": fields["error"]}), "application/json"
    if "json" in fields:
        return dumps(fields["json"]), "application/json"
    if "raw" in fields:
        return fields["raw"].encode("utf-8"), fields.get("content_type", "text/plain; charset=utf-8")
    if "body_b64" in fields:
        return base64.b64decode(fields["body_b64"]), fields.get("content_type", "application/octet-stream")
    return None


def _padded_json(size):
    """A JSON object of exactly `size` bytes (at least 12)."""
    size = max(size, 12)
    return b'{"error":"' + b"x" * (size - 12) + b'"}'


class Fault:
    def __init__(self, fid, fields):
        kind = fields.get("kind", "status")
        if kind not in FAULT_KINDS:
            raise ServiceError(400, "\"kind\" must be one of " + ", ".join(FAULT_KINDS) + ".")
        if not any(k in fields for k in ("path", "path_prefix", "path_regex")):
            raise ServiceError(400, "A fault needs \"path\", \"path_prefix\" or \"path_regex\".")
        self.id = fid
        self.fields = fields
        self.kind = kind
        self.method = fields.get("method")
        self.regex = re.compile(fields["path_regex"]) if "path_regex" in fields else None
        self.skip = int(fields.get("skip", 0))
        self.times = int(fields.get("times", 1))  # negative: every matching request
        self.delay_ms = int(fields.get("delay_ms", 0))

    def matches(self, req, account_of):
        fields = self.fields
        if self.method and self.method.upper() != req.method:
            return False
        if "path" in fields and fields["path"] != req.path:
            return False
        if "path_prefix" in fields and not req.path.startswith(fields["path_prefix"]):
            return False
        if self.regex and not self.regex.fullmatch(req.path):
            return False
        if "handle" in fields and account_of(req) != fields["handle"]:
            return False
        return True

    def canned(self):
        """The answer that replaces the route's, or None to let the route answer."""
        fields = self.fields
        if self.kind == "drop":
            response = Response(0)
            response.drop = True
            response.reset = bool(fields.get("reset"))
            return response
        if self.kind == "non_json":
            return Response(int(fields.get("status", 200)), NON_JSON_BODY, "text/html")
        if self.kind == "oversized":
            return Response(int(fields.get("status", 200)),
                            _padded_json(int(fields.get("size", DEFAULT_OVERSIZE))), "application/json")
        body = _canned_body(fields)
        if self.kind == "status" or body is not None:
            data, content_type = body if body is not None else (b"", None)
            default = 500 if self.kind == "status" else 200
            return Response(int(fields.get("status", default)), data, content_type,
                            list(fields.get("headers", {}).items()))
        return None

    def reshape(self, response):
        """Misframes the answer for the framing faults."""
        fields = self.fields
        size = response.length
        if self.kind == "truncate":
            sent = int(fields.get("send_bytes", size // 2))
            response.send_bytes = min(sent, size)
            response.declared_length = max(size, response.send_bytes + 1)
            response.stall_ms = int(fields.get("stall_ms", 0))
        elif self.kind == "too_long":
            response.trailing = b"x" * int(fields.get("extra_bytes", 16))
        elif self.kind == "trickle":
            response.send_bytes = min(int(fields.get("send_bytes", 0)), size)
            response.trickle = (max(1, int(fields.get("piece_bytes", 1))), int(fields.get("every_ms", 1000)),
                                int(fields.get("for_ms", 60000)))

    def describe(self):
        return dict(self.fields, id=self.id, skip=self.skip, times=self.times)


class RequestLog:
    def __init__(self):
        self.lock = threading.Lock()
        self.entries = []
        self.counter = itertools.count()

    def record(self, req, now):
        entry = {"index": next(self.counter), "time_ms": now, "method": req.method,
                 "path": req.path, "query": req.raw_query,
                 "headers": [list(pair) for pair in req.header_pairs],
                 "body_b64": base64.b64encode(req.body).decode("ascii"), "status": None}
        with self.lock:
            self.entries.append(entry)
        return entry

    def since(self, index, method=None, path=None):
        with self.lock:
            return [dict(e) for e in self.entries if e["index"] >= index
                    and (method is None or e["method"] == method)
                    and (path is None or e["path"] == path)]

    def clear(self):
        with self.lock:
            self.entries.clear()


class Controls:
    def __init__(self, svc, reseed):
        self.svc = svc
        self.reseed = reseed          # callable(seed name) -> demo credentials
        self.log = RequestLog()
        self.lock = threading.Lock()
        self.faults = []
        self.fault_ids = itertools.count(1)
        self.sync_pages = {}          # account id -> deque of Response
        self.stopping = threading.Event()
        self.released = threading.Event()  # set by the next release; replaced by a fresh one then

    def account_of(self, req):
        try:
            aid = self.svc.authenticate(req.headers.get("authorization"))
        except ServiceError:
            return None
        return self.svc.data["accounts"][aid]["handle"]

    # ----- used on every /v1/ request -----

    def take_fault(self, req):
        with self.lock:
            for fault in self.faults:
                if not fault.matches(req, self.account_of):
                    continue
                if fault.skip > 0:
                    fault.skip -= 1
                    return None
                if fault.times > 0:
                    fault.times -= 1
                    if fault.times == 0:
                        self.faults.remove(fault)
                return fault
        return None

    def take_sync_page(self, req):
        if req.method != "GET" or req.path != "/v1/sync":
            return None
        try:
            aid = self.svc.authenticate(req.headers.get("authorization"))
        except ServiceError:
            return None
        with self.lock:
            queue = self.sync_pages.get(aid)
            return queue.popleft() if queue else None

    def wait(self, delay_ms):
        self.stopping.wait(delay_ms / 1000)

    def hold(self):
        """Keeps the request until the next release (or reset, or the service's stop)."""
        with self.lock:
            released = self.released
        while not released.wait(0.1) and not self.stopping.is_set():
            pass

    def release_held(self):
        with self.lock:
            released, self.released = self.released, threading.Event()
        released.set()

    # ----- the /_test/ routes -----

    def handle(self, req):
        routes = {
            ("POST", "/_test/reset"): self.reset,
            ("GET", "/_test/requests"): self.requests,
            ("DELETE", "/_test/requests"): self.clear_requests,
            ("GET", "/_test/faults"): self.list_faults,
            ("POST", "/_test/faults"): self.add_fault,
            ("POST", "/_test/release"): self.release,
            ("DELETE", "/_test/faults"): self.clear_faults,
            ("GET", "/_test/clock"): self.clock,
            ("POST", "/_test/clock"): self.set_clock,
            ("POST", "/_test/sync-pages"): self.queue_sync_pages,
            ("DELETE", "/_test/sync-pages"): self.clear_sync_pages,
            ("POST", "/_test/revoke"): self.revoke,
            ("POST", "/_test/leave"): self.leave,
            ("GET", "/_test/state"): self.state,
            ("POST", "/_test/bulk"): self.bulk,
            ("POST", "/_test/lan-credential"): self.lan_credential,
        }
        try:
            route = routes.get((req.method, req.path))
            if route:
                return route(req)
            m = re.fullmatch(r"/_test/faults/([0-9]+)", req.path)
            if m and req.method == "DELETE":
                return self.remove_fault(int(m.group(1)))
            return error_response(404, "There is no such test control.")
        except ServiceError as e:
            return error_response(e.status, e.message)

    def _optional_body(self, req):
        return Body(req.body).value if req.body.strip() else {}

    def lan_credential(self, req):
        """The next device credential: a faulty `variant` (once), and its lifetime in seconds."""
        fields = self._optional_body(req)
        from lan_authority import VARIANTS
        self.svc.lan_authority.configure(fields.get("variant"), fields.get("lifetime"))
        return json_response({"variants": list(VARIANTS)})

    def reset(self, req):
        fields = self._optional_body(req)
        self.svc.reset()
        self.svc.shift_ms = 0
        self.log.clear()
        with self.lock:
            self.faults.clear()
            self.sync_pages.clear()
        self.release_held()
        credentials = self.reseed(fields.get("seed", "default"))
        return json_response({"accounts": [{"handle": h, "password": p} for h, p in credentials]})

    def requests(self, req):
        since = int((req.query.get("since") or ["0"])[-1])
        method = (req.query.get("method") or [None])[-1]
        path = (req.query.get("path") or [None])[-1]
        entries = self.log.since(since, method, path)
        with self.log.lock:
            following = self.log.entries[-1]["index"] + 1 if self.log.entries else since
        return json_response({"requests": entries, "next": following})

    def release(self, req):
        self.release_held()
        return empty_response()

    def clear_requests(self, req):
        self.log.clear()
        return empty_response()

    def list_faults(self, req):
        with self.lock:
            return json_response({"faults": [f.describe() for f in self.faults]})

    def add_fault(self, req):
        fields = Body(req.body).value
        try:
            fault = Fault(next(self.fault_ids), fields)
        except (TypeError, ValueError, re.error) as e:
            raise ServiceError(400, f"This fault cannot be used: {e}")
        with self.lock:
            self.faults.append(fault)
        return json_response({"id": fault.id}, 201)

    def clear_faults(self, req):
        with self.lock:
            self.faults.clear()
        return empty_response()

    def remove_fault(self, fid):
        with self.lock:
            for fault in self.faults:
                if fault.id == fid:
                    self.faults.remove(fault)
                    return empty_response()
        return error_response(404, "There is no such fault.")

    def clock(self, req):
        return json_response({"now": self.svc.now(), "shift_ms": self.svc.shift_ms})

    def set_clock(self, req):
        body = Body(req.body)
        with self.svc.lock:
            if "shift_ms" in body.value:
                self.svc.shift_ms = body.integer("shift_ms")
            if "advance_ms" in body.value:
                self.svc.shift_ms += body.integer("advance_ms")
        return self.clock(req)

    def _account_named(self, body):
        if "account" in body.value:
            aid = body.uuid("account")
            if aid not in self.svc.data["accounts"]:
                raise ServiceError(404, "No account has this id.")
            return aid
        return self.svc.account_by_handle(body.text("handle"))

    def queue_sync_pages(self, req):
        body = Body(req.body)
        aid = self._account_named(body)
        pages = body.value.get("pages")
        if not isinstance(pages, list) or not all(isinstance(p, dict) for p in pages):
            raise ServiceError(400, "\"pages\" must be a list of objects.")
        responses = []
        for page in pages:
            canned = _canned_body(page)
            if canned is None:
                raise ServiceError(400, "Each page needs \"json\", \"raw\" or \"body_b64\".")
            responses.append(Response(int(page.get("status", 200)), canned[0], canned[1]))
        with self.lock:
            self.sync_pages.setdefault(aid, deque()).extend(responses)
        return json_response({"queued": len(responses)}, 201)

    def clear_sync_pages(self, req):
        with self.lock:
            self.sync_pages.clear()
        return empty_response()

    def revoke(self, req):
        self.svc.revoke_all_sessions(self._account_named(Body(req.body)))
        return empty_response()

    def leave(self, req):
        body = Body(req.body)
        self.svc.leave_conversation(self._account_named(body), body.uuid("conversation"))
        return empty_response()

    def bulk(self, req):
        return json_response(bulk_seed(self.svc, Body(req.body).value), 201)

    def state(self, req):
        with self.svc.lock:
            data = json.loads(dumps(self.svc.data))
        for account in data["accounts"].values():
            del account["password"]
        return json_response(data)
