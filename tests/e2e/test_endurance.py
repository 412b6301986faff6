"""A daemon that runs for months, pressed hard on the development tailnet: reloads, rounds of
sharing, a burst of screenshots, a device guessing invite keys and a kill in the middle of a
save leave its threads, descriptors, mappings, memory, log and state folder as they were."""

import base64
import concurrent.futures
import json
import math
import os
import random
import re
import signal
import struct
import threading
import time
import urllib.parse
import zlib

from devices import Caller, Session, wait_for
from harness import proc_figures, reset_peak_rss, sanitized
from test_sharing import OWNER, SharedApps

MiB = 1024  # KiB, as /proc gives sizes
RELOADS = 1000
ROUNDS = 200
GUESTS = 100
REFUSALS = 3000
FEEDBACK = "/__zantrobel/feedback"
BUSY = {"error": "the connector is busy with other feedback; try again in a moment", "code": "rate_limited"}
# A stale temporary of the atomic writer: "." + the file's name + "-" + a number.
TEMPORARY = re.compile(r"^\..+-\d+$")


def settled(pid, timeout=5.0):
    """The process's figures once its threads, descriptors and mappings have held still for a
    moment: a task that has just done its work may still be on its way out."""
    prev = proc_figures(pid)
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        time.sleep(0.25)
        cur = proc_figures(pid)
        if all(cur[k] == prev[k] for k in ("threads", "fds", "maps")):
            return cur
        prev = cur
    return prev


def connections_to(pid, ports):
    """How many of the process's descriptors are TCP connections to one of the ports."""
    inodes = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            link = os.readlink(f"/proc/{pid}/fd/{fd}")
        except FileNotFoundError:
            continue
        if link.startswith("socket:["):
            inodes.add(link[8:-1])
    n = 0
    with open("/proc/net/tcp") as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            if int(fields[2].split(":")[1], 16) in ports and fields[9] in inodes:
                n += 1
    return n


def growth(first, last):
    return {k: last[k] - first[k] for k in ("threads", "fds", "maps", "VmSize")}


def screenshot(size=5_000_000, seed=0):
    """A PNG of noise that compresses to nothing less: about `size` bytes, under the 5 MB limit."""
    width = 1400
    height = size // (3 * width)
    noise = random.Random(seed).randbytes(3 * width * height)
    rows = b"".join(b"\0" + noise[y * 3 * width:(y + 1) * 3 * width] for y in range(height))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows, 1)) + chunk(b"IEND", b""))


def feedback_body(note, png):
    return json.dumps({"note": note, "screenshotPngBase64": base64.b64encode(png).decode()}).encode()


def poll(test, what, check, timeout=30.0):
    """Waits for check() to hold, looking often: the loops here wait thousands of times."""
    deadline = time.monotonic() + timeout
    while not check():
        if time.monotonic() > deadline:
            test.fail(f"{what} didn't happen within {timeout:g} s\n{test.d.describe()}")
        time.sleep(0.005)


class Endurance(SharedApps):
    def env(self, **extra):
        env = super().env(**extra)
        # Under AddressSanitizer freed memory waits in a quarantine of 256 MiB before it is reused:
        # the memory and the mappings it takes would hide what the daemon itself holds. A small
        # quarantine keeps the sanitizer's checks.
        env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"), "quarantine_size_mb=16"]))
        return env

    def key_of(self, reply):
        self.assertTrue(reply["ok"], reply)
        return urllib.parse.parse_qs(reply["share"]["link"].split("#", 1)[1])["key"][0]

    def guest(self, i):
        """A new phone of a new guest, "Guest i", invited to quiz and claimed; its caller and device."""
        key = self.key_of(self.share(to=f"Guest {i}"))
        dev = self.net.control("devices", {"hostname": f"phone-{i}", "authKey": key})
        phone = Caller(dev["loopback"], self.ca)
        r = self.claim(phone, key)
        self.assertEqual(r.status, 200, r.body)
        return phone, dev

    def session(self, caller):
        s = Session(caller, self.name, self.node, self.port)
        self.addCleanup(s.close)
        return s

    def owner_phone(self):
        return Caller(self.net.control("devices", {"user": OWNER, "hostname": "pixel"})["loopback"], self.ca)


class Reloads(Endurance):
    APPS = (("Quiz Night", "quiz"), ("Notes", "notes"))

    def env(self, **extra):
        # glibc gives a thread that allocates while the others hold their arenas one of its own,
        # 64 MiB of address space and two mappings, up to eight a CPU: a growth that stops, but
        # at a size that would hide one that doesn't. One arena leaves the reloads' own.
        return super().env(MALLOC_ARENA_MAX="1", **extra)

    def manifest_reads(self):
        return [sum(1 for _, path, _ in app.requests if path == "/app.webmanifest") for app in self.apps]

    def reload(self, signalled):
        """One reload, by SIGHUP or by the control command. Either ends with each kept node taking a
        fresh look at its app, the manifest last: that read says the reload is done, whichever way
        it came, and spaces the signals so that none is merged into the one before."""
        want = [n + 1 for n in self.manifest_reads()]
        if signalled:
            self.d.send(signal.SIGHUP)
        else:
            reply = self.d.call({"cmd": "reload"}, timeout=30)
            self.assertTrue(reply["ok"], reply)
        poll(self, "the reload's look at each app", lambda: all(n >= w for n, w in zip(self.manifest_reads(), want)))

    def test_reloads_leave_threads_descriptors_and_mappings_where_they_were(self):
        wait_for("each node's first look at its app", lambda: all(self.manifest_reads()), describe=self.d.describe)
        self.reload(signalled=False)
        # The front door and the looks at the apps keep idle connections to them, as many as the
        # last requests left; the other descriptors are compared.
        ports = {app.port for app in self.apps}
        first = settled(self.d.pid)
        first["fds"] -= connections_to(self.d.pid, ports)
        started = time.monotonic()
        for i in range(1, RELOADS):
            self.reload(signalled=i % 2 == 1)
            if i % 25 == 0:
                apps = {a["slug"]: a["state"] for a in self.d.call({"cmd": "status"})["apps"]}
                self.assertEqual(apps, {"quiz": "serving", "notes": "serving"}, f"after {i} reloads")
            if i % 200 == 0:
                r = self.run_cli("status", "--config", self.config, "--state", self.state)
                self.assertEqual(r.status, 0, f"after {i} reloads: {r.out}{r.err}")
        took = time.monotonic() - started
        last = settled(self.d.pid)
        last["fds"] -= connections_to(self.d.pid, ports)
        grew = growth(first, last)
        per_node = (RELOADS - 1) * len(self.APPS)
        report = (f"after the first reload {first}, after {RELOADS} {last} ({took:.0f} s): "
                  f"{grew['maps'] / per_node:.2f} mappings and {grew['VmSize'] / per_node / MiB:.2f} MiB of address "
                  "space per reload and node")
        self.assertLessEqual(grew["threads"], 2, report)
        self.assertLessEqual(grew["fds"], 4, report)
        # The sanitizer's allocator maps a region of its own for each new size class a run
        # reaches (seen: 19 over 1,000 reloads); the fault this guards against is 4,000.
        self.assertLessEqual(grew["maps"], 48 if sanitized(self.d.pid) else 16, report)
        self.assertLessEqual(grew["VmSize"], 64 * MiB, report)
        self.assertEqual(self.d.count("reload: ", prefix=True), 0, self.d.describe())


class SharingRounds(Endurance):
    def spent_key_deleted(self, invite_id):
        return all("keyId" not in i for i in self.stored()["invites"] if i["id"] == invite_id)

    def round(self, i):
        """Guest i is invited, claims from a new phone, opens the app and is revoked."""
        key = self.key_of(self.share(to=f"Guest {i}"))
        dev = self.net.control("devices", {"hostname": f"phone-{i}", "authKey": key})
        # The new phone claims and then opens the app on one connection, as the phone app does.
        s = Session(Caller(dev["loopback"], self.ca), self.name, self.node, self.port)
        r = s.request("POST", "/__zantrobel/claim", json.dumps({"key": key}).encode(),
                      headers=(("Content-Type", "application/json"),))
        self.assertEqual(r.status, 200, r.body)
        r = s.request("GET", "/echo")
        s.close()
        self.assertEqual(r.status, 200, r.body)
        self.assertIn(["Zantrobel-Role", "guest"], r.json()["headers"])
        # The claim's follow-up deletes the spent key beside the answer; the round waits for it.
        invite = next(inv["id"] for inv in self.stored()["invites"] if inv["to"] == f"Guest {i}")
        poll(self, "the spent key deleted", lambda: self.spent_key_deleted(invite))
        gone = self.d.call({"cmd": "revoke", "id": f"Guest {i}"}, timeout=60)
        self.assertTrue(gone["ok"], gone)
        self.assertEqual(gone["revoke"]["deletedDevices"], [dev["nodeId"]])

    def test_rounds_of_share_claim_and_revoke_leave_nothing_behind(self):
        warm = 10
        for i in range(warm):
            self.round(i)
        # The front door keeps idle connections to the app, as many as the last requests left.
        first = settled(self.d.pid)
        first["fds"] -= connections_to(self.d.pid, {self.app.port})
        started = time.monotonic()
        # Four guests at a time, as an owner's evening of invitations might bring.
        with concurrent.futures.ThreadPoolExecutor(4) as pool:
            list(pool.map(self.round, range(warm, ROUNDS)))
        took = time.monotonic() - started
        last = settled(self.d.pid)
        last["fds"] -= connections_to(self.d.pid, {self.app.port})
        grew = growth(first, last)
        report = f"after {warm} rounds {first}, after {ROUNDS} {last} ({took:.0f} s)"
        # Not the mappings: the record keeps every round's invite and removed guest, so its
        # saves need ever larger buffers, and each size the allocator meets maps a region.
        self.assertLessEqual(grew["threads"], 2, report)
        self.assertLessEqual(grew["fds"], 4, report)

    def test_sigterm_during_a_claims_follow_up(self):
        reply = self.share(to="Late")
        key = self.key_of(reply)
        key_id = next(i["keyId"] for i in self.stored()["invites"] if i["to"] == "Late")
        path = f"/api/v2/tailnet/-/keys/{key_id}"
        # The follow-up's deletion of the spent key hangs in the tailnet for a minute.
        self.net.control("faults", {"method": "DELETE", "path": path, "holdSeconds": 60})
        dev = self.net.control("devices", {"hostname": "late", "authKey": key})
        self.assertEqual(self.claim(Caller(dev["loopback"], self.ca), key).status, 200)
        wait_for("the follow-up's call", lambda: any(q["method"] == "DELETE" and q["path"] == path
                                                     for q in self.net.requests()), describe=self.d.describe)
        started = time.monotonic()
        self.d.send(signal.SIGTERM)
        self.assertEqual(self.d.wait_exit(timeout=30), 0, self.d.describe())
        took = time.monotonic() - started
        self.assertLess(took, 20, self.d.describe())
        self.assertEqual(self.d.count("terminated: shutting down"), 1, self.d.describe())
        for fault in ("AddressSanitizer", "terminate called", "runtime error"):
            self.assertNotIn(fault, self.d.stderr())


class FeedbackBurst(Endurance):
    def test_a_hundred_screenshots_at_once(self):
        guests = [self.guest(i)[0] for i in range(GUESTS)]
        pixel = self.owner_phone()
        owner = self.session(pixel)
        self.assertEqual(owner.request("GET", "/").status, 200)
        body = feedback_body("burst", screenshot())
        # A sender waits as long as a phone would for a daemon that reads slowly.
        senders = [Session(g, self.name, self.node, self.port, timeout=90) for g in guests]
        for sender in senders:
            self.addCleanup(sender.close)
        asan = sanitized(self.d.pid)
        idle = settled(self.d.pid)["VmRSS"]
        reset_peak_rss(self.d.pid)

        answers = [None] * GUESTS
        go = threading.Barrier(GUESTS + 1)

        def send(i):
            go.wait()
            try:
                r = senders[i].request("POST", FEEDBACK, body)
                answers[i] = (r.status, r.json())
            except (OSError, ValueError) as e:
                answers[i] = (0, repr(e))
        threads = [threading.Thread(target=send, args=(i,)) for i in range(GUESTS)]
        for t in threads:
            t.start()
        rss = []

        def sample():
            while any(t.is_alive() for t in threads) and self.d.proc.poll() is None:
                rss.append(proc_figures(self.d.pid).get("VmRSS", 0))
                time.sleep(0.01)
        sampler = threading.Thread(target=sample)
        sampler.start()
        go.wait()
        # The owner keeps asking the connector meanwhile, a request every 20 ms. Its who-am-I
        # page is the front door's own: the test's app, which shares this process with the 100
        # senders, would time its own waits for the interpreter rather than the daemon's.
        waits, failed = [], []
        while any(t.is_alive() for t in threads) and self.d.proc.poll() is None:
            start = time.monotonic()
            try:
                r = owner.request("GET", "/__zantrobel/whoami")
                if r.status != 200:
                    failed.append(r.status)
            except OSError as e:
                failed.append(repr(e))
                owner = self.session(pixel)
            waits.append(time.monotonic() - start)
            time.sleep(0.02)
        for t in threads + [sampler]:
            t.join()
        self.assertIsNone(self.d.proc.poll(), f"the daemon ended during the burst\n{self.d.describe()}")
        peak = max(rss + [proc_figures(self.d.pid)["VmHWM"]])

        statuses = [a[0] for a in answers]
        saved = statuses.count(200)
        # The sanitizer's shadow and redzones add about an eighth to what is held, its quarantine 16 MiB.
        allowed = 100 * MiB + (32 * MiB if asan else 0)
        self.assertLessEqual(peak - idle, allowed, f"idle {idle // MiB} MiB, peak {peak // MiB} MiB; answers "
                                                   f"{sorted(statuses)}")

        for status, reply in answers:
            if status != 200:
                self.assertEqual((status, reply), (429, BUSY), f"answers: {sorted(statuses)}")
        self.assertGreater(saved, 0)
        # A refusal of the busy kind counts for nothing against its sender: the next send goes.
        for i, status in enumerate(statuses):
            if status == 429:
                self.assertEqual(self.get(guests[i], FEEDBACK, method="POST", body=b'{"note": "again"}').status, 200)
        items = self.stored()["feedback"]
        self.assertEqual(sum(1 for f in items if f["note"] == "burst"), saved)

        # The sanitized daemon runs some three to five times slower, here beside other tests: it
        # gets ten times the time, still far from the seconds a daemon decoding them all takes.
        limit = 2.0 if asan else 0.2
        self.assertEqual(failed, [])
        longest = sorted(round(w, 3) for w in waits)[-10:]
        self.assertLessEqual(max(waits), limit, f"the owner's longest waits: {longest}")


class ClaimRefusals(Endurance):
    def test_a_device_guessing_keys_is_logged_in_brief(self):
        eve = Caller(self.net.control("devices", {"hostname": "eve", "tags": ["tag:zantrobel-guest-quiz"]})["loopback"],
                     self.ca)
        s = self.session(eve)
        started = time.monotonic()
        for i in range(REFUSALS):
            body = json.dumps({"key": f"tskey-auth-guess{i:05d}"}).encode()
            r = s.request("POST", "/__zantrobel/claim", body, headers=(("Content-Type", "application/json"),))
            self.assertEqual((r.status, r.json()["code"]), (403, "not_invited"), i)
        took = time.monotonic() - started
        # Every request keeps its access line.
        access = re.compile(r"^\[quiz\] POST /__zantrobel/claim 403 ")
        wait_for("the access lines", lambda: sum(1 for m in self.d.messages() if access.match(m)) >= REFUSALS,
                 describe=self.d.describe)
        rejected = "[quiz] claim rejected from "
        # A handful for each minute the refusals touched, whether minutes are counted from the first
        # refusal or by the clock.
        minutes = 1 + math.ceil(took / 60)
        lines = self.d.count(rejected, prefix=True)
        self.assertLessEqual(lines, 10 * minutes, f"{lines} refusal lines for {REFUSALS} refusals in {took:.0f} s")

        # The rest are counted once their minute is over, at the latest with a refusal after it,
        # which is the next minute's first.
        time.sleep(max(0.0, 61 - (time.monotonic() - started)))
        counted = re.compile(r"^(?:\[quiz\] )?(\d+) more claim refusals from (.+) in the last minute$")

        def accounted(sent):
            messages = self.d.messages()
            counts = [int(c[1]) for c in map(counted.match, messages) if c]
            return counts and sum(1 for m in messages if m.startswith(rejected)) + sum(counts) == sent
        sent = REFUSALS
        deadline = time.monotonic() + 30
        while True:
            r = self.claim(eve, "tskey-auth-late")  # the kept connection may have timed out meanwhile
            self.assertEqual(r.status, 403)
            sent += 1
            until = time.monotonic() + 1
            while not accounted(sent) and time.monotonic() < until:
                time.sleep(0.05)
            if accounted(sent):
                break
            if time.monotonic() > deadline:
                self.fail(f"no count of the unlogged refusals, or not of all of them\n{self.d.describe()}")
        for c in filter(None, (counted.match(m) for m in self.d.messages())):
            self.assertIn("eve", c[2])


class KillDuringSave(Endurance):
    def temporaries(self, nodes=True):
        """The atomic writer's leftovers in the state folder, feedback/ and, unless told otherwise,
        each node's folder."""
        folders = [self.state, os.path.join(self.state, "feedback")]
        if nodes:
            folders += [os.path.join(self.state, "nodes", n) for n in os.listdir(os.path.join(self.state, "nodes"))]
        found = []
        for folder in folders:
            try:
                found += [os.path.join(folder, n) for n in os.listdir(folder) if TEMPORARY.match(n)]
            except FileNotFoundError:
                pass
        return found

    def test_no_temporary_outlives_a_kill(self):
        senders = [self.session(self.guest(i)[0]) for i in range(3)] + [self.session(self.owner_phone())]
        bodies = [feedback_body(f"shot {i}", screenshot(seed=i)) for i in range(len(senders))]
        stop = threading.Event()

        def send(i):
            while not stop.is_set():
                try:
                    if senders[i].request("POST", FEEDBACK, bodies[i]).status != 200:
                        return
                except OSError:
                    return
        threads = [threading.Thread(target=send, args=(i,)) for i in range(len(senders))]
        for t in threads:
            t.start()
        # Killed the moment a feedback save's temporary is seen; at the latest once the senders are done.
        caught = []
        while not caught and any(t.is_alive() for t in threads):
            caught = self.temporaries(nodes=False)
        self.d.send(signal.SIGKILL)
        self.d.wait_exit()
        stop.set()
        for t in threads:
            t.join()

        # What other kills may have left, one in each place the writer writes.
        n = random.randrange(1, 2**32)
        os.makedirs(os.path.join(self.state, "feedback"), exist_ok=True)
        planted = [os.path.join(self.state, f".sharing.json-{n}"),
                   os.path.join(self.state, "feedback", f".{random.randbytes(5).hex()}.png-{n}"),
                   os.path.join(self.state, "nodes", "quiz", f".tailscaled.state-{n}")]
        for path in planted:
            with open(path, "wb") as f:
                f.write(b"partial")
        # Names that no writer of ours makes stay.
        kept = [os.path.join(self.state, "notes-123"), os.path.join(self.state, "feedback", ".keep")]
        for path in kept:
            open(path, "w").close()
        left = self.temporaries()

        self.d = self.start_daemon("--control-url", self.net.url, env=self.env(ZANTROBEL_DEV="1"))
        wait_for("quiz serving", lambda: any(a.get("state") == "serving"
                                             for a in self.d.call({"cmd": "status"}).get("apps") or []),
                 describe=self.d.describe)
        self.assertEqual(self.temporaries(), [], f"left by the kill: {left} (caught in a save: {caught})")
        for path in kept:
            self.assertTrue(os.path.exists(path), path)
        # Every screenshot the record lists is still there.
        for f in self.stored()["feedback"] or []:
            if f.get("screenshot"):
                self.assertTrue(os.path.exists(os.path.join(self.state, "feedback", f["screenshot"])), f)


if __name__ == "__main__":
    import unittest
    unittest.main()
