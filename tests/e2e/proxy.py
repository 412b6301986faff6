#!/usr/bin/env python3
"""An HTTP proxy for tests that records what it is asked.

  proxy.py [--listen HOST:PORT] [--status CODE]

Each request's first line and its Proxy-Authorization value (or "-") are printed, one line each,
flushed: "CONNECT releases.invalid:443 Basic dXNlcjpwdw==". A CONNECT is answered with --status
(default 200, which opens the tunnel to the address asked for); any other method with 400. The
first line of output is "listening on HOST:PORT".
"""

import socket
import socketserver
import sys
import threading


def relay(a, b):
    try:
        while True:
            data = a.recv(65536)
            if not data:
                break
            b.sendall(data)
    except OSError:
        pass
    finally:
        try:
            b.shutdown(socket.SHUT_WR)
        except OSError:
            pass


def reason(code):
    from http import HTTPStatus

    try:
        return HTTPStatus(code).phrase
    except ValueError:
        return ""


class Handler(socketserver.StreamRequestHandler):
    def handle(self):
        line = self.rfile.readline().decode("latin-1").rstrip("\r\n")
        auth = "-"
        while True:
            h = self.rfile.readline().decode("latin-1")
            if h in ("\r\n", "\n", ""):
                break
            name, _, value = h.partition(":")
            if name.strip().lower() == "proxy-authorization":
                auth = value.strip()
        print(line + " " + auth, flush=True)
        method, target = (line.split(" ") + ["", ""])[:2]
        if method != "CONNECT":
            self.wfile.write(b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
            return
        status = self.server.status
        if status != 200:
            self.wfile.write(("HTTP/1.1 %d %s\r\nContent-Length: 0\r\nConnection: close\r\n\r\n" % (status, reason(status))).encode())
            return
        host, port = target.rsplit(":", 1)
        try:
            upstream = socket.create_connection((host, int(port)), timeout=10)
        except OSError:
            self.wfile.write(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
            return
        self.wfile.write(b"HTTP/1.1 200 Connection established\r\n\r\n")
        self.wfile.flush()
        t = threading.Thread(target=relay, args=(upstream, self.connection), daemon=True)
        t.start()
        relay(self.connection, upstream)
        t.join()


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def main(argv):
    listen, status = "127.0.0.1:0", 200
    for flag, value in zip(argv[::2], argv[1::2]):
        if flag == "--listen":
            listen = value
        elif flag == "--status":
            status = int(value)
        else:
            sys.exit(__doc__)
    host, port = listen.rsplit(":", 1)
    srv = Server((host, int(port)), Handler)
    srv.status = status
    print("listening on %s:%d" % srv.server_address[:2], flush=True)
    srv.serve_forever()


if __name__ == "__main__":
    main(sys.argv[1:])
