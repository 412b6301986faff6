"""A small app to publish, and callers on the development tailnet: the owner's phone, a stranger."""

import base64
import hashlib
import json
import os
import select
import socket
import ssl
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

PAGE = (b'<!doctype html><html><head><title>Demo</title>'
        b'<link rel="manifest" href="/app.webmanifest"><meta name="theme-color" content="#336699">'
        b'</head><body>hi</body></html>')
MANIFEST = {"theme_color": "#112233", "icons": [{"src": "/icon-192.png", "sizes": "192x192", "type": "image/png"},
                                                 {"src": "/icon-512.png", "sizes": "512x512", "type": "image/png"}]}
WS_GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


class App:
    """An app on 127.0.0.1 that answers with what it received: /echo gives the request's headers
    (every field, in order) and body length; /events streams server-sent events, the second only
    after the test says so; /ws accepts a WebSocket upgrade and echoes the bytes it gets; /voice
    answers with the fields only the connector may send (Zantrobel-Error "owner_only" and
    Zantrobel-Connector-Version "9.9.9"), as an app that would speak for it."""

    def __init__(self, test):
        self.second_event = threading.Event()
        self.requests = []  # (method, path, headers) of every request, in order
        app = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_GET(self):
                app.requests.append((self.command, self.path, list(self.headers.items())))
                if self.path == "/":
                    self.reply(200, PAGE, "text/html")
                elif self.path == "/app.webmanifest":
                    self.reply(200, json.dumps(MANIFEST).encode(), "application/manifest+json")
                elif self.path.startswith("/echo"):
                    self.echo(b"")
                elif self.path == "/voice":
                    self.reply(200, b"the app's own words\n", "text/plain",
                               (("Zantrobel-Error", "owner_only"), ("Zantrobel-Connector-Version", "9.9.9")))
                elif self.path == "/events":
                    self.send_response(200)
                    self.send_header("Content-Type", "text/event-stream")
                    self.send_header("Cache-Control", "no-cache")
                    self.send_header("Connection", "close")
                    self.end_headers()
                    self.wfile.write(b"data: one\n\n")
                    self.wfile.flush()
                    app.second_event.wait(10)
                    self.wfile.write(b"data: two\n\n")
                    self.wfile.flush()
                    self.close_connection = True
                elif self.path == "/ws":
                    key = self.headers.get("Sec-WebSocket-Key", "")
                    accept = base64.b64encode(hashlib.sha1((key + WS_GUID).encode()).digest()).decode()
                    self.send_response(101)
                    self.send_header("Upgrade", "websocket")
                    self.send_header("Connection", "Upgrade")
                    self.send_header("Sec-WebSocket-Accept", accept)
                    self.end_headers()
                    self.wfile.flush()
                    while True:
                        data = self.connection.recv(65536)
                        if not data:
                            break
                        self.connection.sendall(data)
                    self.close_connection = True
                else:
                    self.reply(404, b"no such page\n", "text/plain")

            def do_POST(self):
                app.requests.append((self.command, self.path, list(self.headers.items())))
                length = int(self.headers.get("Content-Length", "0"))
                self.echo(self.rfile.read(length))

            def echo(self, body):
                out = {"headers": list(self.headers.items()), "body": len(body)}
                self.reply(200, json.dumps(out).encode(), "application/json")

            def reply(self, status, body, ctype, fields=()):
                self.send_response(status)
                for name, value in fields:
                    self.send_header(name, value)
                self.send_header("Content-Type", ctype)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()
        test.addCleanup(self.stop)

    def stop(self):
        self.second_event.set()
        self.server.shutdown()
        self.server.server_close()


def host_header(name, port=443):
    """The Host a browser sends for a tailnet name: the port only when it isn't HTTPS's 443."""
    return name if port == 443 else f"{name}:{port}"


def served_port(url):
    """The port of a node's HTTPS address ("url" or "adminURL" of its status): 443 when it names none."""
    port = urllib.parse.urlsplit(url).port
    return 443 if port is None else port


class Caller:
    """An HTTPS client on the tailnet, speaking from its own loopback address and trusting loopctl's CA."""

    def __init__(self, source, ca_file):
        self.source = source
        self.ctx = ssl.create_default_context(cafile=ca_file)

    def connect(self, name, address, port=443, timeout=10):
        raw = socket.create_connection((address, port), timeout=timeout, source_address=(self.source, 0))
        return self.ctx.wrap_socket(raw, server_hostname=name)

    def exchange(self, name, address, request, port=443, timeout=10):
        """Sends raw request bytes on a new connection and reads until the server closes it."""
        with self.connect(name, address, port, timeout) as s:
            s.sendall(request)
            chunks = []
            while True:
                try:
                    data = s.recv(65536)
                except (ssl.SSLError, ConnectionResetError):
                    break
                if not data:
                    break
                chunks.append(data)
        return parse_response(b"".join(chunks))

    def get(self, name, address, path, headers=(), method="GET", body=b"", port=443):
        lines = [f"{method} {path} HTTP/1.1", f"Host: {host_header(name, port)}"] + [f"{k}: {v}" for k, v in headers]
        if body or method == "POST":
            lines.append(f"Content-Length: {len(body)}")
        lines.append("Connection: close")
        return self.exchange(name, address, ("\r\n".join(lines) + "\r\n\r\n").encode() + body, port)


class Response:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers  # [(name, value)] in order
        self.body = body

    def header(self, name):
        for k, v in self.headers:
            if k.lower() == name.lower():
                return v
        return None

    def json(self):
        return json.loads(self.body)


def parse_response(data):
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1]) if lines and len(lines[0].split()) > 1 else 0
    headers = []
    for line in lines[1:]:
        k, _, v = line.partition(":")
        headers.append((k.strip(), v.strip()))
    if any(k.lower() == "transfer-encoding" and "chunked" in v.lower() for k, v in headers):
        body = dechunk(body)
    return Response(status, headers, body)


def dechunk(data):
    out = b""
    while data:
        size_line, _, rest = data.partition(b"\r\n")
        size = int(size_line.split(b";")[0] or b"0", 16)
        if size == 0:
            break
        out += rest[:size]
        data = rest[size + 2:]
    return out


def wait_for(what, check, timeout=20.0, describe=lambda: ""):
    """Polls check() until it gives a true value, which it returns."""
    deadline = time.monotonic() + timeout
    while True:
        got = check()
        if got:
            return got
        if time.monotonic() > deadline:
            raise AssertionError(f"{what} didn't happen within {timeout}s\n{describe()}")
        time.sleep(0.1)


def tls_port(address, port=443):
    """The node's port as the stand-in serves it: where low ports can't be bound it adds 10000."""
    for p in (port, port + 10000):
        try:
            with socket.create_connection((address, p), timeout=1):
                return p
        except OSError:
            pass
    return port


class Session:
    """One kept-alive HTTPS connection of a caller, for many requests in a row at the cost of one
    handshake. A body goes out in pieces, and an answer that comes before the last piece (a server
    that refuses without reading it all) stops the sending and is read as the answer; the
    connection is then done for."""

    PIECE = 256 * 1024

    def __init__(self, caller, name, address, port=443, timeout=30):
        self.name = name
        self.host = host_header(name, port)
        self.timeout = timeout
        self.sock = caller.connect(name, address, port, timeout)
        # A head and a body sent apart would otherwise wait on the delayed acknowledgement.
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buf = b""
        self.open = True

    def close(self):
        self.open = False
        self.sock.close()

    def request(self, method, path, body=b"", headers=()):
        if not self.open:
            raise ConnectionError("the connection was closed after an early answer")
        lines = [f"{method} {path} HTTP/1.1", f"Host: {self.host}"] + [f"{k}: {v}" for k, v in headers]
        if body or method == "POST":
            lines.append(f"Content-Length: {len(body)}")
        head = ("\r\n".join(lines) + "\r\n\r\n").encode()
        # The body is sent from where it is: many senders may share one large body.
        parts = [memoryview(head), memoryview(body)]
        early = False
        try:
            for part in parts:
                sent = 0
                while sent < len(part) and not early:
                    early = self._answer_waiting()
                    if not early:
                        sent += self.sock.send(part[sent:sent + self.PIECE])
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            early = True  # the answer may be waiting all the same
        if early:
            self.open = False
        return self.read_response()

    def _answer_waiting(self):
        """Whether answer bytes have come; readable may mean only the session tickets TLS 1.3
        sends after its handshake, which a read takes in without giving any data."""
        if not self.sock.pending() and not select.select([self.sock], [], [], 0)[0]:
            return False
        self.sock.setblocking(False)
        try:
            data = self.sock.recv(65536)
        except (ssl.SSLWantReadError, BlockingIOError):
            return False
        finally:
            self.sock.settimeout(self.timeout)
        self.buf += data
        return True  # data, or the end of the connection, which read_response reports

    def _fill(self):
        data = self.sock.recv(65536)
        if not data:
            raise ConnectionError(f"the server closed the connection; read {self.buf[:200]!r}")
        self.buf += data

    def read_response(self):
        while b"\r\n\r\n" not in self.buf:
            self._fill()
        head, _, self.buf = self.buf.partition(b"\r\n\r\n")
        resp = parse_response(head + b"\r\n\r\n")
        length = resp.header("Content-Length")
        if (resp.header("Transfer-Encoding") or "").lower() == "chunked":
            body = b""
            while True:
                while b"\r\n" not in self.buf:
                    self._fill()
                size_line, _, self.buf = self.buf.partition(b"\r\n")
                size = int(size_line.split(b";")[0], 16)
                while len(self.buf) < size + 2:
                    self._fill()
                body, self.buf = body + self.buf[:size], self.buf[size + 2:]
                if size == 0:
                    break
        else:
            n = int(length or 0)
            while len(self.buf) < n:
                self._fill()
            body, self.buf = self.buf[:n], self.buf[n:]
        resp.body = body
        if (resp.header("Connection") or "").lower() == "close":
            self.open = False
        return resp
