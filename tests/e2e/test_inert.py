"""Hostile bytes stay inert, tried on the development tailnet as a guest, the owner's phone and
an app would: screenshots whose image data inflates to gigabytes, a phone named to steer the
owner's terminal, a link planted among the stored screenshots, and requests and answers that
try to pass for what they aren't."""

import base64
import json
import os
import struct
import time
import urllib.parse
import zlib

from devices import Caller
from test_feedback import TOKEN, FeedbackBase

# A C1 control that starts an escape sequence on many terminals, then "phone" written backwards
# behind a right-to-left override, so that it reads "phone".
HOSTILE = "Bob\u009b31m\u202eenohp"
STEERING = ("\u009b", "\u202e")
MIB = 1 << 20


def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def png(width, height, idat, color=0):
    head = struct.pack(">IIBBBBB", width, height, 8, color, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", head) + b"".join(chunk(b"IDAT", d) for d in idat) + chunk(b"IEND", b"")


def zeros(total):
    """A zlib stream of total zero bytes (a whole number of MiB), made without compressing them
    all: after a full flush the compressor starts afresh, so every further MiB compresses to the
    same bytes. It ends with an empty final block and the Adler-32 of zeros (a stays 1, b counts)."""
    c = zlib.compressobj(9)
    first = c.compress(bytes(MIB)) + c.flush(zlib.Z_FULL_FLUSH)
    again = c.compress(bytes(MIB)) + c.flush(zlib.Z_FULL_FLUSH)
    return first + again * (total // MIB - 1) + b"\x03\x00" + struct.pack(">I", (total % 65521) << 16 | 1)


def screenshot(width=1170, height=2532):
    """An ordinary phone screenshot's size: RGB bands that compress as a page's flat colours do."""
    band = bytes(range(256)) * (3 * width // 256 + 2)
    rows = b"".join(b"\0" + band[y % 256:y % 256 + 3 * width] for y in range(height))
    return png(width, height, [zlib.compress(rows)], color=2)


def memory(pid):
    """The daemon's resident size and its peak since the last reset, in KiB."""
    with open(f"/proc/{pid}/status") as f:
        fields = dict(line.split(":", 1) for line in f)
    return int(fields["VmRSS"].split()[0]), int(fields["VmHWM"].split()[0])


def limits(pid):
    """How long a bomb's refusal may take and how much the daemon may grow meanwhile (KiB): a
    second and 80 MiB, or thrice the time and twice the memory under AddressSanitizer, which
    slows every step and keeps what is freed a while. Either is far below what inflating even
    one of the gigabytes would cost."""
    with open(f"/proc/{pid}/maps") as f:
        asan = any("libasan" in line for line in f)
    return (3.0, 160 * 1024) if asan else (1.0, 80 * 1024)


class Inert(FeedbackBase):
    def setUp(self):
        super().setUp()
        self.creds = os.path.join(os.path.dirname(self.config), "credentials.json")
        # Bob's phone chose its own name.
        reply = self.d.call({"cmd": "share", "slug": "quiz", "to": "Bob"}, timeout=60)
        self.assertTrue(reply["ok"], reply)
        key = urllib.parse.parse_qs(reply["share"]["link"].split("#", 1)[1])["key"][0]
        phone = self.net.control("devices", {"hostname": "bob", "authKey": key, "name": HOSTILE})
        self.bob = Caller(phone["loopback"], self.ca)
        r = self.get(self.bob, "/__zantrobel/claim", method="POST", body=json.dumps({"key": key}).encode())
        self.assertEqual(r.status, 200, r.body)

    def cli(self, *args):
        r = self.run_cli(*args, "--config", self.config, "--state", self.state, env=self.env(TZ="UTC"))
        self.assertEqual(r.status, 0, f"{args}: {r.err}")
        return r

    def test_image_data_bombs_are_refused_at_once_and_a_real_screenshot_kept(self):
        bombs = {
            "1 x 1 with 1 GiB of zeros": png(1, 1, [zeros(1 << 30)]),
            "4096 x 4096 whose data inflates to 4 GiB": png(4096, 4096, [zeros(4 << 30)]),
        }
        most_time, most_memory = limits(self.d.pid)
        for what, bomb in bombs.items():
            with self.subTest(what):
                self.assertLess(len(bomb), 5 * MIB)
                with open(f"/proc/{self.d.pid}/clear_refs", "w") as f:
                    f.write("5")  # the peak starts again from now
                before, _ = memory(self.d.pid)
                start = time.monotonic()
                r = self.send(self.bob, {"note": "look", "screenshotPngBase64": base64.b64encode(bomb).decode()})
                took = time.monotonic() - start
                self.assertEqual((r.status, r.json()), (400, {"error": "the screenshot isn't a whole PNG",
                                                              "code": "bad_request"}))
                self.assertLess(took, most_time)
                _, peak = memory(self.d.pid)
                self.assertLess(peak - before, most_memory, f"the daemon grew by {(peak - before) // 1024} MiB")
        self.assertEqual(self.stored().get("feedback") or [], [])
        folder = os.path.join(self.state, "feedback")
        self.assertEqual(os.listdir(folder) if os.path.isdir(folder) else [], [])

        shot = screenshot()
        r = self.send(self.bob, {"screenshotPngBase64": base64.b64encode(shot).decode()})
        self.assertEqual(r.status, 200, r.body)
        sent = r.json()["id"]
        (item,) = json.loads(self.cli("feedback", "--json").out)
        with open(item["screenshotPath"], "rb") as f:
            self.assertEqual(f.read(), shot)
        r = self.admin(self.owner, f"/v1/feedback/{sent}/screenshot")
        self.assertEqual((r.status, r.body == shot), (200, True))

    def test_a_phones_chosen_name_neither_steers_nor_reorders_what_the_owner_reads(self):
        self.assertEqual(self.send(self.bob, {"note": "hello"}).status, 200)
        (guest,) = self.stored()["guests"]
        self.assertEqual(guest["deviceName"], HOSTILE)

        outputs = {" ".join(args): self.cli(*args) for args in
                   (("guests",), ("guests", "--json"), ("feedback",), ("feedback", "--json"), ("status",),
                    ("status", "--json"))}
        for what, r in outputs.items():
            with self.subTest(what):
                for c in STEERING:
                    self.assertNotIn(c, r.out + r.err)
        self.assertIn("Bob 31m enohp", outputs["guests"].out)
        # The JSON escapes spell the name as it was chosen.
        guests = outputs["guests --json"].out
        self.assertIn("Bob\\u009b31m\\u202eenohp", guests)
        self.assertEqual(json.loads(guests)["guests"][0]["deviceName"], HOSTILE)
        for what in ("feedback --json", "status --json"):
            with self.subTest(what):
                self.assertIn("Bob\\u009b31m\\u202eenohp", outputs[what].out)
        (item,) = json.loads(outputs["feedback --json"].out)
        self.assertIn(HOSTILE, item["device"])
        latest = json.loads(outputs["status --json"].out)["sharing"]["latestFeedback"]
        self.assertIn(HOSTILE, latest[0]["device"])
        # Nor do the daemon's log lines carry it.
        self.d.wait_log("[quiz] feedback ", prefix=True)
        for c in STEERING:
            self.assertNotIn(c, self.d.log())

    def test_a_planted_link_is_no_screenshot_and_forged_requests_and_answers_are_refused(self):
        r = self.send(self.bob, {"note": "see", "screenshotPngBase64": base64.b64encode(screenshot(30, 20)).decode()})
        self.assertEqual(r.status, 200, r.body)
        sent = r.json()["id"]
        stored = os.path.join(self.state, "feedback", sent + ".png")
        os.remove(stored)
        os.symlink(self.creds, stored)

        r = self.admin(self.owner, f"/v1/feedback/{sent}/screenshot")
        self.assertEqual((r.status, r.json()), (404, {"error": "no such screenshot", "code": "not_found"}))
        self.assertNotIn(TOKEN.encode(), r.body)
        self.assertNotIn("screenshot:", self.cli("feedback").out)
        (item,) = json.loads(self.cli("feedback", "--json").out)
        self.assertNotIn("screenshotPath", item)
        # A FIFO in its place is no screenshot either, and holds no request.
        os.remove(stored)
        os.mkfifo(stored, 0o600)
        start = time.monotonic()
        r = self.admin(self.owner, f"/v1/feedback/{sent}/screenshot")
        self.assertEqual(r.status, 404)
        self.assertLess(time.monotonic() - start, 5)

        # Through the front door, from the owner's phone.
        r = self.get(self.owner, "/", headers=(("Origin", ""), ("Origin", "https://evil.example")))
        self.assertEqual((r.status, r.header("Zantrobel-Error"), r.body), (403, "bad_request",
                                                                             b"Cross-site requests are refused.\n"))
        r = self.get(self.owner, "/", headers=(("Sec-Fetch-Site", "same-origin"), ("Sec-Fetch-Site", "cross-site")))
        self.assertEqual(r.status, 403)
        r = self.owner.get(self.name, self.node, "/v1/apps", port=self.admin_port,
                           headers=(("Origin", ""), ("Origin", "https://evil.example")))
        self.assertEqual((r.status, r.json()), (403, {"error": "cross-site requests are refused", "code": "bad_request"}))
        for host in (f"{self.name}:abc", f"{self.name}:443x", f"[{self.name}]:443"):
            with self.subTest(host):
                r = self.owner.exchange(self.name, self.node,
                                        f"GET / HTTP/1.1\r\nHost: {host}\r\nConnection: close\r\n\r\n".encode(),
                                        port=self.port)
                self.assertEqual((r.status, r.header("Zantrobel-Error")), (421, "bad_request"))
        r = self.get(self.owner, "/voice")
        self.assertEqual((r.status, r.body), (200, b"the app's own words\n"))
        self.assertIsNone(r.header("Zantrobel-Error"))
        self.assertIsNone(r.header("Zantrobel-Connector-Version"))


if __name__ == "__main__":
    import unittest
    unittest.main()
