"""What travels on the wire: errors, responses and the checks on JSON bodies."""

import json
import uuid


class ServiceError(Exception):
    """A refusal that becomes an HTTP answer with a JSON body {"error": message}."""

    def __init__(self, status, message, headers=None):
        super().__init__(message)
        self.status = status
        self.message = message
        self.headers = headers or []


class Response:
    """One HTTP answer, built by a route and possibly reshaped by a fault.

    The wire tweaks exist for fault injection: `drop` closes the connection without an
    answer (`reset` with a TCP reset), `declared_length` announces a Content-Length other
    than the body's, `send_bytes` cuts the body short, `trailing` adds bytes after it and
    `stall_ms` waits after the last byte before the connection is closed. `trickle`
    (piece_bytes, every_ms, for_ms) sends what follows `send_bytes` that many bytes at a time
    with that pause between, until the body is whole or for_ms have passed, when the connection
    closes with the body cut short."""

    def __init__(self, status, body=b"", content_type=None, headers=None):
        self.status = status
        # The body is kept as the pieces it was made of (a tuple of bytes) and written piece by
        # piece: a sync page carries the account's whole directory, kept encoded (megabytes), and
        # joining it with the rest of the page would copy it into every answer.
        self.parts = tuple(body) if isinstance(body, (tuple, list)) else (body,)
        self.content_type = content_type
        self.headers = list(headers or [])
        self.drop = False
        self.reset = False
        self.declared_length = None
        self.send_bytes = None
        self.trailing = b""
        self.stall_ms = 0
        self.trickle = None

    @property
    def body(self):
        """The body in one piece (joined once, when a fault reshapes it or a test reads it)."""
        if len(self.parts) != 1:
            self.parts = (b"".join(self.parts),)
        return self.parts[0]

    @body.setter
    def body(self, value):
        self.parts = (value,)

    @property
    def length(self):
        return sum(len(part) for part in self.parts)

    @property
    def misframed(self):
        return self.declared_length is not None or self.send_bytes is not None or bool(self.trailing)


def dumps(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False).encode("utf-8")


def json_response(value, status=200):
    return Response(status, dumps(value), "application/json")


def empty_response(status=204):
    return Response(status)


def error_response(status, message, headers=None):
    return Response(status, dumps({"error": message}), "application/json", headers)


def parse_uuid(text):
    """Canonical lower-case hyphenated form, or None when the text is no UUID."""
    if not isinstance(text, str) or len(text) != 36:
        return None
    try:
        value = uuid.UUID(text)
    except ValueError:
        return None
    canonical = str(value)
    return canonical if canonical == text.lower() else None


def new_id():
    return str(uuid.uuid4())


def is_int(value):
    return isinstance(value, int) and not isinstance(value, bool)


INT64_MAX = (1 << 63) - 1
INT64_MIN = -(1 << 63)


class Body:
    """A JSON object body with typed accessors; every fault is a 400."""

    def __init__(self, raw):
        try:
            value = json.loads(raw.decode("utf-8")) if raw else None
        except (UnicodeDecodeError, ValueError):
            raise ServiceError(400, "The request body is not valid JSON.")
        if not isinstance(value, dict):
            raise ServiceError(400, "The request body must be a JSON object.")
        self.value = value

    def _get(self, key, required, nullable, what):
        """The value, or None when it is absent and allowed to be."""
        if key not in self.value:
            if required:
                raise ServiceError(400, f"The request body lacks \"{key}\".")
            return None
        value = self.value[key]
        if value is None and not nullable:
            self._bad(key, what)
        return value

    def _bad(self, key, what):
        raise ServiceError(400, f"\"{key}\" must be {what}.")

    def text(self, key, required=True, nullable=False):
        value = self._get(key, required, nullable, "a string")
        if value is not None and not isinstance(value, str):
            self._bad(key, "a string")
        return value

    def uuid(self, key, required=True, nullable=False):
        value = self._get(key, required, nullable, "a UUID string")
        if value is None:
            return None
        parsed = parse_uuid(value)
        if parsed is None:
            self._bad(key, "a UUID string")
        return parsed

    def integer(self, key, required=True, nullable=False):
        value = self._get(key, required, nullable, "a 64-bit integer")
        if value is not None and int_item(value) is None:
            self._bad(key, "a 64-bit integer")
        return value

    def boolean(self, key):
        value = self._get(key, True, False, "true or false")
        if not isinstance(value, bool):
            self._bad(key, "true or false")
        return value

    def list_of(self, key, check, what):
        value = self._get(key, True, False, f"a list of {what}")
        if not isinstance(value, list):
            self._bad(key, f"a list of {what}")
        out = []
        for item in value:
            checked = check(item)
            if checked is None:
                self._bad(key, f"a list of {what}")
            out.append(checked)
        return out


def int_item(value):
    return value if is_int(value) and INT64_MIN <= value <= INT64_MAX else None
