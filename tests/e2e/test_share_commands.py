"""The share, revoke and guests commands as the owner types them: in a terminal, from a pipe,
with the connector running and stopped, on the development tailnet."""

import json
import os
import pty
import re
import select
import socket
import subprocess
import threading
import tty
import urllib.parse

from devices import Caller
from harness import EXE, ScratchTest
from test_sharing import SharedApps

LINK = re.compile(r"https://zantrobel\.com/join#\S+")
EXPIRY = re.compile(r"\b(Mon|Tue|Wed|Thu|Fri|Sat|Sun) \d{1,2} [A-Z][a-z]{2} \d\d:\d\d\b")
QR_BLOCK = re.compile(r"(Scan with the phone's camera:\n)((?: *\x1b\[[0-9;]+m.*\n)+)")


def terminal_run(argv, env, stdout_terminal=True, timeout=60):
    """Runs argv (the CLI and its arguments, or a wrapper around it) with a pseudo-terminal as its
    standard input and, unless told otherwise, its standard output; the terminal is raw, so line
    breaks come through as written."""
    master, slave = pty.openpty()
    tty.setraw(slave)
    proc = subprocess.Popen(argv, stdin=slave, stdout=slave if stdout_terminal else subprocess.PIPE,
                            stderr=subprocess.PIPE, env=env)
    os.close(slave)
    try:
        if not stdout_terminal:
            out, err = proc.communicate(timeout=timeout)
            return proc.returncode, out.decode(), err.decode()
        chunks = []
        while True:
            ready, _, _ = select.select([master], [], [], timeout)
            if not ready:
                proc.kill()
                raise AssertionError(f"{argv} gave no output within {timeout}s")
            try:
                data = os.read(master, 65536)
            except OSError:  # EIO: the child has closed the terminal
                break
            if not data:
                break
            chunks.append(data)
        err = proc.stderr.read()
        proc.stderr.close()
        proc.wait(timeout)
        return proc.returncode, b"".join(chunks).decode(), err.decode()
    finally:
        os.close(master)
        if proc.poll() is None:
            proc.kill()
            proc.wait()


class ShareCommands(SharedApps):
    APPS = (("Quiz Night", "quiz"), ("Notes", "notes"))

    def cli(self, *args, stdin=None):
        return self.run_cli(*args, "--config", self.config, "--state", self.state, stdin=stdin,
                            env=self.env(TZ="UTC"), timeout=90)

    def at_terminal(self, *args, stdout_terminal=True):
        return terminal_run([EXE, *args, "--config", self.config, "--state", self.state], self.env(TZ="UTC"),
                            stdout_terminal)

    def bob_on_quiz(self):
        """Bob's phone, named with a tab as a phone may name itself, joined and claimed on quiz."""
        key = urllib.parse.parse_qs(self.share(to="Bob")["share"]["link"].split("#", 1)[1])["key"][0]
        dev = self.net.control("devices", {"hostname": "bob", "authKey": key, "name": "Bob's\tphone"})
        self.assertEqual(self.claim(Caller(dev["loopback"], self.ca), key).status, 200)
        return dev

    def masked(self, text, **names):
        """The text with the link, the expiry and each named value (invite or node IDs) masked."""
        text = EXPIRY.sub("<expires>", LINK.sub("<link>", text))
        for label, value in names.items():
            text = text.replace(value, f"<{label}>")
        return text

    def invite_id(self, to, app):
        return next(i["id"] for i in self.stored()["invites"] if i["to"] == to and i["app"] == app and i["state"] == "sent")

    def test_share_asks_for_a_terminal_and_draws_the_code_only_there(self):
        # From a pipe: refused before the daemon asks the tailnet for a key.
        self.net.control("requests/clear")
        r = self.cli("share", "quiz", "--to", "Hal", stdin="\n")
        self.assertEqual((r.status, r.out), (1, ""))
        self.assertEqual(r.err, "zantrobel: share grants access, so a person has to run it in a terminal\n")
        def key_requests():
            return [q for q in self.net.requests() if q["path"].endswith("/keys")]
        self.assertEqual(key_requests(), [])
        self.assertFalse(os.path.exists(self.sharing_json) and self.stored().get("invites"))

        dev = self.bob_on_quiz()
        self.assertEqual(len(key_requests()), 1)  # what the refused share would have left
        # In a terminal, with a tag change that fails: the warning, then the code, then the link.
        self.net.control("faults", {"method": "POST", "path": f"/api/v2/device/{dev['nodeId']}/tags", "status": 500,
                                    "body": {"message": "tags are busy"}})
        status, out, err = self.at_terminal("share", "notes", "--to", "Bob", "--existing")
        self.assertEqual((status, err), (0, ""), out)
        qr = QR_BLOCK.search(out)
        self.assertIsNotNone(qr, out)
        rows = qr.group(2).splitlines()
        self.assertGreater(len(rows), 10)
        self.assertTrue(all(row.endswith("\x1b[0m") and "\u2580" in row for row in rows), rows[:2])
        shown = out[:qr.start(2)] + "<QR code>\n" + out[qr.end(2):]
        self.assertEqual(self.masked(shown, invite=self.invite_id("Bob", "notes"), device=dev["nodeId"]),
                         self.golden("share_terminal.txt"))

        # Cancelling needs no terminal.
        notes_invite = self.invite_id("Bob", "notes")
        r = self.cli("share", "--cancel", notes_invite, stdin="")
        self.assertEqual((r.status, r.err), (0, ""))
        self.assertEqual(r.out, f"Canceled invite {notes_invite} for Bob; its key no longer works.\n")

        # Typed at a terminal with the output in a file: no code, and the phone's name made plain.
        status, out, err = self.at_terminal("share", "notes", "--to", "Bob", "--existing", stdout_terminal=False)
        self.assertEqual((status, err), (0, ""), out)
        self.assertEqual(self.masked(out, invite=self.invite_id("Bob", "notes")), self.golden("share_piped.txt"))

        # A review invite: no code even at a terminal, and a revoke line that a shell keeps whole.
        name = "Review ($5 plan) `x`"
        status, out, err = self.at_terminal("share", "quiz", "--to", name, "--review")
        self.assertEqual((status, err), (0, ""), out)
        self.assertNotIn("Scan with", out)
        line = re.search(r"Revoke it once the review is done: zantrobel (revoke .*) \(zantrobel share --cancel", out)
        self.assertIsNotNone(line, out)
        review = self.invite_id(name, "quiz")
        pasted = subprocess.run(["sh", "-c", f"'{EXE}' {line.group(1)} --config '{self.config}' --state '{self.state}'"],
                                capture_output=True, text=True, env=self.env(), timeout=90)
        self.assertEqual((pasted.returncode, pasted.stderr), (0, ""))
        self.assertEqual(pasted.stdout, f"Canceled invite {review} for {name} to quiz; its key no longer works.\n")

    def test_revoke_and_guests(self):
        r = self.cli("revoke", "Bob", "--person", "x")
        self.assertEqual((r.status, r.out), (1, ""))
        self.assertEqual(r.err, "zantrobel: usage: zantrobel revoke (<name | device ID | invite ID> | --person <ID>) "
                                "[--app <slug>]\n")

        dev = self.bob_on_quiz()
        r = self.cli("guests")
        self.assertEqual((r.status, r.err), (0, ""))
        self.assertRegex(r.out, r"^GUEST +PERSON +APP +DEVICE +DEVICE ID +SINCE +OPENED +STATUS\n"
                                r"Bob +\w+ +quiz +Bob's phone +" + re.escape(dev["nodeId"]) + r" .* not yet +active\n$")

        # A stopped connector: the list from the file, and why it isn't synced.
        self.d.stop()
        r = self.cli("guests")
        self.assertEqual((r.status, r.err), (0, ""))
        self.assertIn("\nBob ", "\n" + r.out)
        self.assertTrue(r.out.endswith("\n\nNot synced with the tailnet: the connector isn't running\n"), r.out)
        r = self.cli("revoke", "Bob")
        self.assertEqual(r.status, 1)
        self.assertTrue(r.err.startswith("zantrobel: the Zantrobel connector isn't running. No connector is running "
                                         "for --config "), r.err)

        self.d = self.start_daemon("--control-url", self.net.url, env=self.env(ZANTROBEL_DEV="1"))
        r = self.cli("revoke", "Bob")
        self.assertEqual((r.status, r.err), (0, ""))
        self.assertEqual(self.masked(r.out, device=dev["nodeId"]), self.golden("revoke.txt"))


class GuestsFromTheFile(ScratchTest):
    """Without a connector, guests reads sharing.json as the connector left it."""

    def test_tables_line_up(self):
        os.makedirs(self.state)
        guest = {"deviceId": "nBob1", "person": "3f9a1c0e7b", "name": "Bob", "app": "quiz",
                 "deviceName": "Bob's\tphone", "inviteId": "a1", "claimedAt": "2026-03-05T09:07:00Z",
                 "lastOpened": "2026-03-09"}
        state = {
            "invites": [
                {"id": "0a1b2c3d4e", "to": "Review team", "person": "77aa00bb11", "app": "notes", "state": "sent",
                 "requestedBy": "terminal", "created": "2026-03-01T00:00:00Z", "expires": "2026-05-30T18:00:00Z",
                 "keyId": "k1", "keyHash": "ab", "review": True},
                {"id": "5e6f7a8b9c", "to": "Gina", "person": "c0ffee0001", "app": "quiz", "state": "sent",
                 "requestedBy": "zantrobel", "created": "2026-03-10T00:00:00Z", "expires": "2026-03-17T08:30:00Z",
                 "keyId": "k2", "keyHash": "cd"},
                {"id": "ffffffffff", "to": "Old", "person": "p", "app": "quiz", "state": "claimed",
                 "requestedBy": "terminal", "created": "2026-03-01T00:00:00Z", "expires": "2026-03-08T00:00:00Z"},
            ],
            "guests": [
                guest,
                {**guest, "deviceId": "nChristabel22", "person": "9b8c7d6e5f", "name": "Christabel", "app": "notes",
                 "deviceName": "", "claimedAt": "2026-03-12T17:45:00Z", "lastOpened": ""},
                {**guest, "deviceId": "nAl", "person": "1234567890", "name": "Al", "deviceName": "old phone",
                 "claimedAt": "2026-02-01T10:00:00Z", "removedAt": "2026-02-02T10:00:00Z",
                 "removedWhy": "removed by the owner", "lastOpened": ""},
            ],
            "openedSince": "2026-03-10T00:00:00Z",
        }
        with open(os.path.join(self.state, "sharing.json"), "w") as f:
            json.dump(state, f)
        r = self.run_cli("guests", "--all", "--config", self.config, "--state", self.state, env=self.env(TZ="UTC"))
        self.assertEqual((r.status, r.err), (0, ""))
        self.assertEqual(r.out, self.golden("guests_file.txt"))


class StandInDaemon:
    """Answers the control socket of a state folder with replies[cmd], one request a connection,
    and keeps the commands it was sent: the daemon's side as the guest sync leaves it."""

    def __init__(self, test, state, replies):
        self.replies = replies
        self.commands = []
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.bind(os.path.join(state, "zantrobel.sock"))
        self.sock.listen()
        test.addCleanup(self.sock.close)
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with conn:
                data = b""
                while b"\n" not in data:
                    chunk = conn.recv(4096)
                    if not chunk:
                        break
                    data += chunk
                cmd = json.loads(data.split(b"\n", 1)[0])["cmd"]
                self.commands.append(cmd)
                conn.sendall(json.dumps(self.replies[cmd]).encode() + b"\n")


class GuestsFromADaemon(ScratchTest):
    def test_sync_first_then_the_tailnets_tagged_devices(self):
        os.makedirs(self.state)
        guests = {
            "guests": [{"deviceId": "nBob1", "person": "3f9a1c0e7b", "name": "Bob", "app": "quiz",
                        "deviceName": "Bob's phone", "inviteId": "a1", "claimedAt": "2026-03-11T09:07:00Z"}],
            "invites": [],
            "unclaimed": [
                {"id": "d7", "nodeId": "nEve7", "name": "eve\x1b[2J\x1b]0;owned\x07" + "e" * 90,
                 "hostname": "eve", "user": "", "tags": ["tag:zantrobel-guest-quiz", "tag:\tx"],
                 "authorized": True, "created": "2026-03-12T08:00:00Z", "os": "iOS", "addresses": []},
                {"id": "d8", "nodeId": "nOld8", "name": "old", "hostname": "old", "user": "",
                 "tags": ["tag:zantrobel-guest-notes"], "authorized": True, "created": "", "os": "", "addresses": []},
            ],
            "openedSince": "2026-03-10T00:00:00Z",
            "taggedDevices": {"apps": 2, "guests": 3, "tailnet": 9},
            "lastSync": "2026-03-12T09:00:00Z",
            "syncError": "listing the tailnet's devices failed: 503 busy",
        }
        daemon = StandInDaemon(self, self.state, {
            "sync": {"ok": True, "message": "Synced with the tailnet: 1 guest device, 2 unclaimed."},
            "guests": {"ok": True, "guests": guests},
        })
        r = self.run_cli("guests", "--sync", "--config", self.config, "--state", self.state, env=self.env(TZ="UTC"))
        self.assertEqual(r.status, 0, r.err)
        self.assertEqual(r.err, "Synced with the tailnet: 1 guest device, 2 unclaimed.\n")
        self.assertEqual(daemon.commands, ["sync", "guests"])
        self.assertEqual(r.out, self.golden("guests_tagged.txt"))

        # Every phrase of the tailnet's share: fewer than it has, the only one, all of them.
        for tagged, phrase in (({"apps": 1, "guests": 0, "tailnet": 1}, "your tailnet's only tagged device"),
                               ({"apps": 4, "guests": 4, "tailnet": 8}, "all 8 of your tailnet's tagged devices")):
            guests["taggedDevices"] = tagged
            r = self.run_cli("guests", "--config", self.config, "--state", self.state)
            self.assertIn(f"\nZantrobel uses {phrase}: {tagged['apps']} for shareable apps and {tagged['guests']} "
                          "for guests. ", r.out)
        guests["taggedDevices"] = {"apps": 0, "guests": 0, "tailnet": 3}
        r = self.run_cli("guests", "--config", self.config, "--state", self.state)
        self.assertNotIn("Zantrobel uses", r.out)

        # JSON: the view only, "<" and ">" escaped.
        guests["guests"][0]["deviceName"] = "<b>"
        r = self.run_cli("guests", "--json", "--config", self.config, "--state", self.state)
        self.assertIn('"deviceName": "\\u003cb\\u003e"', r.out)
        self.assertNotIn('"user"', r.out)


if __name__ == "__main__":
    import unittest
    unittest.main()
