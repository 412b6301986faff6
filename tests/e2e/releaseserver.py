#!/usr/bin/env python3
"""A release server for tests: serves the files of a folder (latest.json, latest.json.sig,
<version>/zantrobel-connector-linux-amd64.tar.gz) over plain HTTP, and bends chosen paths.

  releaseserver.py ROOT [--listen HOST:PORT] [--redirect PATH=LOCATION] [--status PATH=CODE]
                        [--stall PATH] [--zeros PATH=BYTES]

--redirect answers PATH with a 302 to LOCATION, --status with that status, --stall with half of
the file and then nothing until the client goes, --zeros with that many zero bytes streamed (a
large archive without a large file). Each switch may be given more than once. The first line of
output is "listening on HOST:PORT" (port 0 picks one); then one line per request,
"GET /path", flushed.
"""

import http.server
import os
import socketserver
import sys
import time


def parse(argv):
    opts = {"root": None, "listen": "127.0.0.1:0", "redirect": {}, "status": {}, "stall": set(), "zeros": {}}
    i = 0
    while i < len(argv):
        a = argv[i]
        if a in ("--listen", "--redirect", "--status", "--stall", "--zeros"):
            v = argv[i + 1]
            i += 2
            if a == "--listen":
                opts["listen"] = v
            elif a == "--stall":
                opts["stall"].add(v)
            else:
                path, value = v.split("=", 1)
                opts[a[2:]][path] = int(value) if a in ("--status", "--zeros") else value
        else:
            opts["root"] = a
            i += 1
    if opts["root"] is None:
        sys.exit(__doc__)
    return opts


def handler(opts):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def do_GET(self):
            path = self.path.split("?", 1)[0]
            print("GET " + path, flush=True)
            if path in opts["redirect"]:
                return self.answer(302, b"", {"Location": opts["redirect"][path]})
            if path in opts["status"]:
                return self.answer(opts["status"][path], b"")
            if path in opts["zeros"]:
                n = opts["zeros"][path]
                self.send_response(200)
                self.send_header("Content-Length", str(n))
                self.end_headers()
                block = bytes(1 << 20)
                while n > 0:
                    self.wfile.write(block[: min(n, len(block))])
                    n -= len(block)
                return
            file = os.path.normpath(os.path.join(opts["root"], path.lstrip("/")))
            if not file.startswith(os.path.abspath(opts["root"])) or not os.path.isfile(file):
                return self.answer(404, b"not found\n")
            with open(file, "rb") as f:
                data = f.read()
            if path in opts["stall"]:
                self.send_response(200)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data[: len(data) // 2])
                self.wfile.flush()
                # Until the client gives up.
                while not self.rfile.read(1) == b"":
                    pass
                time.sleep(0.1)
                return
            self.answer(200, data)

        def answer(self, status, body, headers=None):
            self.send_response(status)
            for k, v in (headers or {}).items():
                self.send_header(k, v)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

    return Handler


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main(argv):
    opts = parse(argv)
    opts["root"] = os.path.abspath(opts["root"])
    host, port = opts["listen"].rsplit(":", 1)
    srv = Server((host, int(port)), handler(opts))
    print("listening on %s:%d" % srv.server_address[:2], flush=True)
    srv.serve_forever()


if __name__ == "__main__":
    main(sys.argv[1:])
