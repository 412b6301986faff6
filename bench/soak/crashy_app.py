#!/usr/bin/env python3
"""An app that serves a page on $PORT and exits after a while, for the supervisor to start again:
crashy_app.py MIN MAX ends each run after MIN to MAX seconds (uniform), with status 1."""

import os
import random
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

PAGE = b"<!doctype html><html><head><title>Crashy</title></head><body>up</body></html>"


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(PAGE)))
        self.end_headers()
        self.wfile.write(PAGE)


def main():
    low, high = (float(a) for a in sys.argv[1:3])
    server = ThreadingHTTPServer(("127.0.0.1", int(os.environ["PORT"])), Handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    threading.Event().wait(random.uniform(low, high))
    print("crashy: ending this run", flush=True)
    os._exit(1)


if __name__ == "__main__":
    main()
