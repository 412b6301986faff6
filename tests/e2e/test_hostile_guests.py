"""Hostile guests, round two, tried on the development tailnet as guests' phones, the owner's and
an unknown caller would: guests who trickle their feedback to keep everyone else's out, an APNG
whose frame inflates to a gigabyte, a phone named with invisible characters and a request path
that would begin a log line of its own, and what a killed run leaves in the folders."""

import base64
import json
import os
import select
import statistics
import struct
import subprocess
import sys
import threading
import time
import urllib.parse
import zlib

from devices import Caller
from harness import proc_figures, reset_peak_rss, sanitized
from test_feedback import FEEDBACK, FeedbackBase
from test_inert import MIB, chunk, limits, memory, png, zeros

BAD_BODY = "send JSON {note, pageUrl, screenshotPngBase64} under 7 MB"
# What the display drops, each of another class: the Arabic letter mark and the word joiner
# (format characters), the tag letter A (beyond U+FFFF), the soft hyphen; and the line separator.
INVISIBLE = ("\u061c", "\u2060", "\U000E0041", "\u00ad", "\u2028")
HOSTILE_DEVICE = "Pixel\u061c\u2060\U000E0041\u00ad7"


def apng_frame_bomb(total):
    """A 1 x 1 grey APNG of two frames: the image, then a frame whose data inflates to total bytes."""
    head = struct.pack(">IIBBBBB", 1, 1, 8, 0, 0, 0, 0)

    def fctl(seq):
        return chunk(b"fcTL", struct.pack(">IIIIIHHBB", seq, 1, 1, 0, 0, 1, 10, 0, 0))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", head) + chunk(b"acTL", struct.pack(">II", 2, 0)) + fctl(0)
            + chunk(b"IDAT", zlib.compress(b"\0\0")) + fctl(1) + chunk(b"fdAT", struct.pack(">I", 2) + zeros(total))
            + chunk(b"IEND", b""))


def noisy_screenshot(side=1290):
    """An RGB screenshot of noise, stored uncompressed: just under 5 MB, as large as one may be."""
    rows = b"".join(b"\0" + os.urandom(3 * side) for _ in range(side))
    return png(side, side, [zlib.compress(rows, 0)], color=2)


class HostileGuests(FeedbackBase):
    def guest(self, name, device_name=None):
        """A guest's phone, claimed: name's invite, a device of its own (named device_name)."""
        reply = self.d.call({"cmd": "share", "slug": "quiz", "to": name}, timeout=60)
        self.assertTrue(reply["ok"], reply)
        key = urllib.parse.parse_qs(reply["share"]["link"].split("#", 1)[1])["key"][0]
        device = {"hostname": name.lower(), "authKey": key}
        if device_name is not None:
            device["name"] = device_name
        phone = Caller(self.net.control("devices", device)["loopback"], self.ca)
        r = self.get(phone, "/__zantrobel/claim", method="POST", body=json.dumps({"key": key}).encode())
        self.assertEqual(r.status, 200, r.body)
        return phone

    def cli(self, *args):
        r = self.run_cli(*args, "--config", self.config, "--state", self.state, env=self.env(TZ="UTC"))
        self.assertEqual(r.status, 0, f"{args}: {r.err}")
        return r

    def trickle(self, phone, result):
        """Sends a feedback body of 200 bytes one byte every 5 s, until the connector answers."""
        s = phone.connect(self.name, self.node, self.port, timeout=30)
        head = (f"POST {FEEDBACK} HTTP/1.1\r\nHost: {self.name}\r\nContent-Length: 200\r\n"
                "Connection: close\r\n\r\n").encode()
        s.sendall(head)
        start = time.monotonic()
        data = b""
        try:
            for _ in range(200):
                s.sendall(b" ")
                ready, _, _ = select.select([s], [], [], 5.0)
                if ready:
                    while True:
                        got = s.recv(65536)
                        if not got:
                            break
                        data += got
                    break
        except OSError:
            pass
        finally:
            s.close()
        result["took"] = time.monotonic() - start
        head, _, body = data.partition(b"\r\n\r\n")
        result["status"] = int(head.split()[1]) if head else 0
        result["body"] = body

    def test_trickling_guests_keep_no_one_out_and_cost_themselves_nothing(self):
        bob, carol, dan = self.guest("Bob"), self.guest("Carol"), self.guest("Dan")
        results = [{}, {}]
        threads = [threading.Thread(target=self.trickle, args=(p, r)) for p, r in zip((bob, carol), results)]
        for t in threads:
            t.start()
        time.sleep(0.3)  # both trickles under way
        stored = []
        for i in range(3):
            for who, phone in (("Dan", dan), ("the owner", self.owner)):
                r = self.send(phone, {"note": f"meanwhile {i}"})
                stored.append((who, r.status, r.body))
            time.sleep(0.2)
        for t in threads:
            t.join(30)
        self.assertEqual([(who, status) for who, status, _ in stored], [(w, 200) for w, _, _ in stored], stored)
        for r in results:
            self.assertEqual(r["status"], 400, r)
            self.assertEqual(json.loads(r["body"])["error"], BAD_BODY)
            self.assertLess(r["took"], 5, "a trickle is cut off within a second or two")
        # The trickles weren't counted: Bob still has the hour's 30.
        for i in range(30):
            self.assertEqual(self.send(bob, {"note": f"n{i}"}).status, 200, i)
        r = self.send(bob, {"note": "one more"})
        self.assertEqual((r.status, r.json()["error"]), (429, "that's a lot of feedback for one hour; try again later"))

    def test_an_apng_frame_bomb_is_refused_and_nothing_kept(self):
        bob = self.guest("Bob")
        bomb = apng_frame_bomb(1 << 30)
        self.assertLess(len(bomb), 2 * MIB)
        most_time, most_memory = limits(self.d.pid)
        reset_peak_rss(self.d.pid)
        before, _ = memory(self.d.pid)
        start = time.monotonic()
        r = self.send(bob, {"note": "look", "screenshotPngBase64": base64.b64encode(bomb).decode()})
        took = time.monotonic() - start
        self.assertEqual((r.status, r.json()), (400, {"error": "the screenshot isn't a whole PNG", "code": "bad_request"}))
        self.assertLess(took, most_time)
        _, peak = memory(self.d.pid)
        self.assertLess(peak - before, most_memory, f"the daemon grew by {(peak - before) // 1024} MiB")
        self.assertEqual(self.stored().get("feedback") or [], [])
        folder = os.path.join(self.state, "feedback")
        self.assertEqual(os.listdir(folder) if os.path.isdir(folder) else [], [])

    def test_invisible_characters_reach_no_output(self):
        eve = self.guest("Eve", HOSTILE_DEVICE)
        r = self.send(eve, {"note": "hello\u2028there"})
        self.assertEqual(r.status, 200, r.body)
        sent = r.json()["id"]
        self.assertEqual(self.stored()["guests"][0]["deviceName"], HOSTILE_DEVICE, "the name is stored as chosen")
        # An unknown caller's path that would end its log line and begin a forged one.
        stranger = Caller(self.net.unknown_caller(), self.ca)
        forged = "/x\u2028[quiz]GET/secret"
        r = stranger.exchange(self.name, self.node, b"GET " + forged.encode() + b" HTTP/1.1\r\nHost: "
                              + self.name.encode() + b"\r\nConnection: close\r\n\r\n", port=self.port)
        self.assertEqual(r.status, 403)

        outputs = {" ".join(args): self.cli(*args).out for args in
                   (("status",), ("status", "--json"), ("guests",), ("guests", "--json"), ("feedback",),
                    ("feedback", "--json"))}
        mcp = self.run_cli("mcp", "--config", self.config, "--state", self.state, stdin="".join(line + "\n" for line in (
            json.dumps({"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": {}}),
            '{"jsonrpc":"2.0","method":"notifications/initialized"}',
            json.dumps({"jsonrpc": "2.0", "id": 2, "method": "tools/call", "params": {"name": "status"}}),
            json.dumps({"jsonrpc": "2.0", "id": 3, "method": "tools/call", "params": {"name": "feedback_list"}}))))
        self.assertEqual(mcp.status, 0, mcp.err)
        outputs["mcp"] = mcp.out
        for path in ("/v1/guests", "/v1/feedback"):
            r = self.admin(self.owner, path)
            self.assertEqual(r.status, 200, r.body)
            outputs[path] = r.body.decode()
        self.d.wait_log(f"[quiz] feedback {sent} from Eve (guest)")
        outputs["the daemon log"] = self.d.log()
        for what, text in outputs.items():
            with self.subTest(what):
                for c in INVISIBLE:
                    self.assertNotIn(c, text, f"U+{ord(c):04X}")
        self.assertRegex(outputs["guests"], r"Pixel +7", "a table keeps its columns: each is a space there")
        # The JSON spells the name as it was chosen, every invisible character escaped.
        guests = json.loads(outputs["guests --json"])["guests"]
        self.assertEqual(guests[0]["deviceName"], HOSTILE_DEVICE)
        self.assertIn("\\udb40\\udc41", outputs["guests --json"])
        (item,) = json.loads(outputs["feedback --json"])
        self.assertIn("hello\u2028there", item["note"])
        # One line for the forged request, whatever splits the log into lines.
        lines = [line for line in outputs["the daemon log"].splitlines() if "GET/secret" in line]
        self.assertEqual(len(lines), 1, lines)
        self.assertIn("GET /x[quiz]GET/secret 403 ", lines[0])

    def test_what_a_killed_run_left_goes_at_the_next_start(self):
        one = png(1, 1, [zlib.compress(b"\0\0")])
        r = self.send(self.owner, {"note": "kept", "screenshotPngBase64": base64.b64encode(one).decode()})
        self.assertEqual(r.status, 200, r.body)
        kept = r.json()["id"] + ".png"
        self.assertEqual(self.d.stop(), 0)

        config_dir = os.path.dirname(self.config)
        shots = os.path.join(self.state, "feedback")
        planted = {
            # A command killed while it saved the configuration, its commands or the credential.
            os.path.join(config_dir, ".config.json-2911043027"): True,
            os.path.join(config_dir, ".commands.json-17"): True,
            os.path.join(config_dir, ".credentials.json-5"): True,
            # Not the writer's own: left alone.
            os.path.join(config_dir, ".notes.json-5"): False,
            os.path.join(config_dir, "config.json.bak"): False,
            # A screenshot written just before a kill, whose item never reached sharing.json.
            os.path.join(shots, "0123456789.png"): True,
            # One of a minute ago at most may be a send under way: it stays.
            os.path.join(shots, "abcdef0123.png"): False,
            os.path.join(shots, "notes.txt"): False,
        }
        old = time.time() - 120
        for path, _ in planted.items():
            with open(path, "wb") as f:
                f.write(b"\x89PNG\r\n\x1a\n")
            if not path.endswith("abcdef0123.png"):
                os.utime(path, (old, old))
        self.d = self.start_daemon("--control-url", self.net.url, env=self.env(ZANTROBEL_DEV="1"))
        for path, removed in planted.items():
            with self.subTest(path):
                self.assertEqual(not os.path.exists(path), removed)
        self.assertTrue(os.path.exists(os.path.join(shots, kept)), "a screenshot an item names stays")
        self.assertTrue(os.path.exists(self.config))
        self.assertEqual(self.d.count("removed feedback/0123456789.png: no feedback item names it"), 1, self.d.log())
        self.assertEqual(self.d.count("removed feedback/", prefix=True), 1, self.d.log())


class FeedbackBurst(FeedbackBase):
    """Many guests send the largest screenshot at once while the owner uses the app. A resource
    check: every answer is 200 or 429 and the daemon's memory stays bounded. The owner's latency
    meanwhile is printed, never judged: this machine's load is not the test's."""

    guests = int(os.environ.get("ZANTROBEL_BURST_GUESTS", "12"))

    def test_a_burst_of_screenshots(self):
        phones = []
        for i in range(self.guests):
            reply = self.d.call({"cmd": "share", "slug": "quiz", "to": f"Guest {i}"}, timeout=60)
            self.assertTrue(reply["ok"], reply)
            key = urllib.parse.parse_qs(reply["share"]["link"].split("#", 1)[1])["key"][0]
            phone = Caller(self.net.control("devices", {"hostname": f"g{i}", "authKey": key})["loopback"], self.ca)
            r = self.get(phone, "/__zantrobel/claim", method="POST", body=json.dumps({"key": key}).encode())
            self.assertEqual(r.status, 200, r.body)
            phones.append(phone)
        body = json.dumps({"note": "burst", "screenshotPngBase64": base64.b64encode(noisy_screenshot()).decode()}).encode()
        self.assertGreater(len(body), 6_500_000)

        # The owner's page loads, from a process of its own so that the senders' threads don't
        # slow its clock.
        probe = subprocess.Popen([sys.executable, "-c", PROBE, self.owner.source, self.name, self.node,
                                  str(self.port), self.ca], stdout=subprocess.PIPE, text=True)
        self.addCleanup(probe.kill)
        time.sleep(1.0)  # its quiet baseline
        before = proc_figures(self.d.pid)
        reset_peak_rss(self.d.pid)
        statuses = [None] * len(phones)
        go = threading.Barrier(len(phones))

        request = (f"POST {FEEDBACK} HTTP/1.1\r\nHost: {self.name}\r\nContent-Length: {len(body)}\r\n"
                   "Connection: close\r\n\r\n").encode() + body

        def send(i):
            go.wait()
            statuses[i] = post(phones[i], self.name, self.node, self.port, request)
        threads = [threading.Thread(target=send, args=(i,)) for i in range(len(phones))]
        started = time.monotonic()
        for t in threads:
            t.start()
        for t in threads:
            t.join(300)
        burst = time.monotonic() - started
        after = proc_figures(self.d.pid)
        probe.terminate()
        samples = json.loads(probe.communicate(timeout=30)[0])

        self.assertTrue(all(s in (200, 429) for s in statuses), statuses)
        self.assertIn(200, statuses)
        bound = (600 if sanitized(self.d.pid) else 300) * 1024
        self.assertLess(after["VmHWM"] - before["VmRSS"], bound,
                        f"the daemon grew by {(after['VmHWM'] - before['VmRSS']) // 1024} MiB")
        during = [ms for at, ms in samples if started <= at <= started + burst]
        print(f"\nburst: {len(phones)} guests, {statuses.count(200)} stored, {statuses.count(429)} busy, "
              f"{burst:.1f}s; the daemon grew by {(after['VmHWM'] - before['VmRSS']) // 1024} MiB at its peak; "
              f"the owner's page loads meanwhile: {len(during)}, median {statistics.median(during or [0]):.0f} ms, "
              f"worst {max(during or [0]):.0f} ms", file=sys.stderr)


def post(phone, name, node, port, request):
    """The status of the answer to request, read also when the connector answered before the
    body was all sent (a refusal for room); 0 when none came."""
    data = b""
    try:
        with phone.connect(name, node, port, timeout=120) as s:
            try:
                s.sendall(request)
            except OSError:
                pass
            while True:
                got = s.recv(65536)
                if not got:
                    break
                data += got
    except OSError:
        pass
    head = data.split(b"\r\n", 1)[0].split()
    return int(head[1]) if len(head) > 1 else 0


# Loads the owner's page over and over until it is told to stop, then prints each load's start
# (time.monotonic(), shared with the test's clock on Linux) and its milliseconds.
PROBE = r"""
import json, signal, socket, ssl, sys, time
source, name, node, port, ca = sys.argv[1:]
ctx = ssl.create_default_context(cafile=ca)
samples, stop = [], []
signal.signal(signal.SIGTERM, lambda *a: stop.append(1))
request = f"GET / HTTP/1.1\r\nHost: {name}\r\nConnection: close\r\n\r\n".encode()
while not stop:
    start = time.monotonic()
    try:
        with ctx.wrap_socket(socket.create_connection((node, int(port)), timeout=30, source_address=(source, 0)),
                             server_hostname=name) as s:
            s.sendall(request)
            while s.recv(65536):
                pass
    except OSError:
        continue
    samples.append((start, (time.monotonic() - start) * 1000))
    time.sleep(0.02)
print(json.dumps(samples))
"""


if __name__ == "__main__":
    import unittest
    unittest.main()
