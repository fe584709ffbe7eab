"""HTTP/1.1 over http.server: request reading (Content-Length or chunked), exact answer
framing, keep-alive, TLS handshakes in the connection's own thread, and the wire tweaks
that fault injection asks for."""

import socket
import ssl
import struct
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

from wire import Response, error_response

MAX_REQUEST_BODY = 20 * 1024 * 1024
IDLE_TIMEOUT_S = 300
WRITE_PIECE = 64 * 1024


class BodyTooLarge(Exception):
    pass


class BadFraming(Exception):
    pass


class Request:
    def __init__(self, method, target, headers, body):
        parts = urlsplit(target)
        self.method = method
        self.path = parts.path
        self.raw_query = parts.query
        self.query = parse_qs(parts.query, keep_blank_values=True)
        self.headers = headers
        self.header_pairs = list(headers.items())
        self.body = body
        self.account = None


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "pelnix-fake-service"
    timeout = IDLE_TIMEOUT_S
    # Small answers go out in one segment; Nagle's delay would cost every request ~40 ms.
    disable_nagle_algorithm = True

    def do_GET(self):
        self._serve()

    do_POST = do_PUT = do_DELETE = do_PATCH = do_GET

    def version_string(self):
        return self.server_version

    def log_message(self, format, *args):
        pass  # App prints its own request lines when asked to

    def handle_expect_100(self):
        # Refuse an oversized body before the client sends it.
        length = self.headers.get("content-length", "").strip()
        if length.isdigit() and int(length) > MAX_REQUEST_BODY:
            self.close_connection = True
            self._send(error_response(413, "The request body is too large."))
            return False
        return super().handle_expect_100()

    def _read_chunked(self):
        body = bytearray()
        while True:
            line = self.rfile.readline(1024)
            try:
                size = int(line.split(b";")[0].strip(), 16)
            except ValueError:
                raise BadFraming()
            if size == 0:
                while self.rfile.readline(1024) not in (b"\r\n", b"\n", b""):
                    pass
                return bytes(body)
            if len(body) + size > MAX_REQUEST_BODY:
                raise BodyTooLarge()
            chunk = self.rfile.read(size)
            if len(chunk) != size:
                raise BadFraming()
            body += chunk
            self.rfile.readline(1024)

    def _read_body(self):
        if "chunked" in self.headers.get("transfer-encoding", "").lower():
            return self._read_chunked()
        length = self.headers.get("content-length")
        if length is None:
            return b""
        if not length.strip().isdigit():
            raise BadFraming()
        length = int(length)
        if length > MAX_REQUEST_BODY:
            raise BodyTooLarge()
        body = self.rfile.read(length)
        if len(body) != length:
            raise BadFraming()
        return body

    def _serve(self):
        try:
            body = self._read_body()
        except BodyTooLarge:
            # The body stays unread, so the connection cannot be reused.
            self.close_connection = True
            self._send(error_response(413, "The request body is too large."))
            return
        except BadFraming:
            self.close_connection = True
            self._send(error_response(400, "The request body is not framed correctly."))
            return
        request = Request(self.command, self.path, self.headers, body)
        self._send(self.server.app.handle(request))

    def _send(self, response: Response):
        if response.drop:
            self.close_connection = True
            if response.reset:
                self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                self.connection.close()
            return
        if response.misframed:
            self.close_connection = True
        self.send_response(response.status)
        if response.content_type:
            self.send_header("Content-Type", response.content_type)
        if response.status not in (204, 304) or response.declared_length is not None:
            length = response.declared_length if response.declared_length is not None else response.length
            self.send_header("Content-Length", str(length))
        names = {name.lower() for name, _ in response.headers}
        for name, value in response.headers:
            self.send_header(name, value)
        if "cache-control" not in names:
            self.send_header("Cache-Control", "no-store")
        if self.close_connection:
            self.send_header("Connection", "close")
        if response.trickle:
            body = response.body
            sent = body[:response.send_bytes]
            self.close_connection = True
            self._headers_buffer.append(b"\r\n" + sent)
            self.flush_headers()
            self._trickle(body[len(sent):], *response.trickle)
            return
        parts = response.parts if response.send_bytes is None else (response.body[:response.send_bytes],)
        self._headers_buffer.append(b"\r\n")
        head = b"".join(self._headers_buffer)
        self._headers_buffer = []
        self._write([head, *parts, response.trailing])
        if response.stall_ms:
            time.sleep(response.stall_ms / 1000)

    def _write(self, pieces):
        """Writes the head and the body's pieces in as few sends as the socket takes, the head
        with the body (one segment for a small answer: Nagle's delay would cost every request
        ~40 ms), the body's pieces where they are kept rather than copied into one buffer."""
        if isinstance(self.connection, ssl.SSLSocket):
            # No gathering write through TLS. A long body goes on in pieces of its own: the idle
            # limit bounds each write, and one write of a whole chunk to a client on a slow link
            # (a MiB at 2 KB/s) takes longer than that.
            out = memoryview(b"".join(pieces))
            for start in range(0, len(out), WRITE_PIECE):
                self.wfile.write(out[start:start + WRITE_PIECE])
            return
        # Each send takes what the socket has room for and waits at most the idle limit for room,
        # so a slow link moves on send by send.
        views = [memoryview(piece) for piece in pieces if piece]
        while views:
            sent = self.connection.sendmsg(views)
            while views and sent >= len(views[0]):
                sent -= len(views.pop(0))
            if sent:
                views[0] = views[0][sent:]

    def _trickle(self, rest, piece_bytes, every_ms, for_ms):
        until = time.monotonic() + for_ms / 1000
        try:
            while rest and time.monotonic() < until:
                time.sleep(every_ms / 1000)
                self.wfile.write(rest[:piece_bytes])
                self.wfile.flush()
                rest = rest[piece_bytes:]
        except OSError:
            pass  # the client gave up


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 64

    def __init__(self, address, app, tls_context=None):
        self.app = app
        self.tls_context = tls_context
        super().__init__(address, Handler)

    def finish_request(self, request, client_address):
        # Runs in the connection's thread: a slow TLS handshake never holds up accept().
        if self.tls_context is None:
            return super().finish_request(request, client_address)
        try:
            request.settimeout(IDLE_TIMEOUT_S)
            tls = self.tls_context.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError):
            return
        try:
            super().finish_request(tls, client_address)
        finally:
            try:
                tls.close()
            except OSError:
                pass


class Server6(Server):
    address_family = socket.AF_INET6


def make_server(host, port, app, cert=None, key=None):
    tls_context = None
    if cert:
        tls_context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls_context.load_cert_chain(cert, key)
    kind = Server6 if ":" in host else Server
    return kind((host, port), app, tls_context)
