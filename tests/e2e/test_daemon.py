"""The daemon (`zantrobel run`) as a new user meets it: start-up, the control socket, signals, reloads, flags."""

import datetime
import json
import os
import re
import signal
import socket
import stat
import threading
import time
import unittest

from harness import LOG_PREFIX, DaemonTest, exchange

DEMO = {"apps": [{"name": "Demo", "slug": "demo", "port": 3000}]}
DEV_ONLY = ("zantrobel: --control-url, --auth-key, --dev-tls-* and --dev-headscale are for development against a "
            "local control server; set ZANTROBEL_DEV=1 to use them\n")
# The embedded node's variables, in the order the daemon reports ignoring them.
TSNET_ENV = ["TS_AUTHKEY", "TS_AUTH_KEY", "TS_CLIENT_SECRET", "TS_CLIENT_ID", "TS_ID_TOKEN", "TS_AUDIENCE",
             "TS_CONTROL_URL", "TSNET_FORCE_LOGIN", "TS_LOG_TARGET"]


def mode(path):
    return stat.S_IMODE(os.lstat(path).st_mode)


class StartUp(DaemonTest):
    def version(self):
        r = self.run_cli("version")
        self.assertEqual(r.status, 0, r.err)
        return r.out.strip()

    def test_start_up_without_config(self):
        d = self.start_daemon()
        d.wait_log(f"no config at {self.config}: serving no apps, and keeping every app's guests until there is one")
        lines = d.log().splitlines()
        for line in lines:
            self.assertRegex(line, LOG_PREFIX, d.describe())
        self.assertEqual(d.messages()[:3], [
            f"zantrobel {self.version()}",
            f"Zantrobel connector starting (config {self.config}, state {self.state})",
            f"no config at {self.config}: serving no apps, and keeping every app's guests until there is one",
        ], d.describe())

        self.assertEqual(mode(self.state), 0o700)
        sock = os.path.join(self.state, "zantrobel.sock")
        self.assertTrue(stat.S_ISSOCK(os.lstat(sock).st_mode))
        self.assertEqual(mode(sock), 0o600)
        lock = os.path.join(self.state, "zantrobel.lock")
        self.assertTrue(stat.S_ISREG(os.lstat(lock).st_mode))
        self.assertEqual(mode(lock), 0o600)

        self.assertEqual(d.stop(), 0, d.describe())
        self.assertEqual(d.stdout(), "")
        self.assertEqual(d.count(f"no config at {self.config}", prefix=True), 1, d.describe())

    def test_state_folder_and_its_parents_are_created_private(self):
        state = os.path.join(self.tmp, "a", "b")
        d = self.start_daemon(state=state)
        self.assertEqual(mode(os.path.join(self.tmp, "a")), 0o700)
        self.assertEqual(mode(state), 0o700)
        self.assertEqual(d.stop(), 0, d.describe())

    def test_a_state_folder_open_to_others_is_made_private_once(self):
        # As `mkdir -p ~/.local/state/zantrobel/bin` leaves it under the usual umask.
        os.makedirs(os.path.join(self.state, "bin"))
        os.chmod(self.state, 0o755)
        line = f"the state directory {self.state} was open to other users (mode 0755); it is 0700 now"
        d = self.start_daemon()
        self.assertEqual(mode(self.state), 0o700)
        self.assertEqual(d.stop(), 0, d.describe())
        self.assertEqual(d.count(line), 1, d.describe())
        again = self.start_daemon()
        self.assertEqual(again.stop(), 0, again.describe())
        self.assertEqual(again.count("the state directory ", prefix=True), 0, again.describe())
        self.assertEqual(mode(self.state), 0o700)

    def test_second_run_on_the_same_state_fails_at_once(self):
        first = self.start_daemon()
        before = first.call({"cmd": "status"})
        for log in (False, True):
            with self.subTest(log=log):
                args = ["run", "--config", self.config, "--state", self.state]
                log_file = os.path.join(self.tmp, "second.log")
                if log:
                    args += ["--log", log_file]
                started = time.monotonic()
                r = self.run_cli(*args, timeout=10)
                self.assertLess(time.monotonic() - started, 5)
                self.assertEqual(r.status, 1, r.err)
                self.assertEqual(r.out, "")
                self.assertTrue(r.err.endswith("zantrobel: another Zantrobel connector is already running\n"), r.err)
                if log:
                    with open(log_file) as f:
                        logged = [LOG_PREFIX.sub("", line) for line in f.read().splitlines()]
                    self.assertEqual(logged[-1], "stopped: another Zantrobel connector is already running")
        # The first daemon keeps its socket and still answers on it.
        after = first.call({"cmd": "status"})
        self.assertEqual((after["ok"], after["pid"]), (True, before["pid"]), first.describe())
        self.assertEqual(first.count("Zantrobel connector starting", prefix=True), 1, first.describe())

    def test_state_path_at_the_socket_limit(self):
        # The socket path is the state path plus "/zantrobel.sock", 15 bytes: 107 bytes in all is allowed.
        state = os.path.join(self.tmp, "x", "s" * (92 - len(self.tmp) - 3))
        self.assertEqual(len(state) + 15, 107)
        d = self.start_daemon(state=state)
        self.assertEqual(d.call({"cmd": "status"})["pid"], d.pid)
        self.assertEqual(d.stop(), 0, d.describe())

    def test_state_path_too_long_for_the_socket(self):
        base = os.path.join(self.tmp, "x")
        cases = [
            base + "/" + "s" * (93 - len(base) - 1),
            base + "/" + "s" * 200,
            # Bytes count, not characters: two bytes each, so fewer than 93 characters.
            base + "/" + "é" * -(-(93 - len(base) - 1) // 2),
        ]
        for state in cases:
            with self.subTest(state=state):
                n = len(state.encode()) + 15
                self.assertGreater(n, 107)
                r = self.run_cli("run", "--config", self.config, "--state", state, timeout=10)
                self.assertEqual(r.status, 1, r.err)
                self.assertTrue(r.err.endswith(
                    f"zantrobel: the state directory's path is too long for its control socket ({n} bytes, at most "
                    "107); use a shorter --state\n"), r.err)
                self.assertFalse(os.path.exists(base), "the state folder (or a parent) was created")

    def test_damaged_sharing_file_keeps_the_daemon_from_starting(self):
        sharing = os.path.join(self.state, "sharing.json")
        for content in ("{", "not json", '{"guests": "Ann"}', '{"guests": [{"deviceId": "n1", "claimedAt": 5}]}',
                        '{"invites": [{"id": "i1", "expires": "next week"}]}'):
            with self.subTest(content=content):
                os.makedirs(self.state, mode=0o700, exist_ok=True)
                with open(sharing, "w") as f:
                    f.write(content)
                r = self.run_cli("run", "--config", self.config, "--state", self.state, timeout=10)
                self.assertEqual(r.status, 1, r.err)
                last = r.err.splitlines()[-1] if r.err else ""
                self.assertTrue(last.startswith(f"zantrobel: {sharing} is damaged ("), r.err)
                self.assertTrue(last.endswith("; fix or move it aside, then restart"), r.err)
                self.assertFalse(os.path.lexists(os.path.join(self.state, "zantrobel.sock")))
                self.assertNotIn("Zantrobel connector starting", r.err)
                with open(sharing) as f:
                    self.assertEqual(f.read(), content)
        # Moved aside, the next start works.
        os.rename(sharing, sharing + ".bad")
        d = self.start_daemon()
        self.assertEqual(d.stop(), 0, d.describe())


class SharingFile(DaemonTest):
    def test_tracking_of_opened_days_starts_with_the_daemon(self):
        sharing = os.path.join(self.state, "sharing.json")
        # No file: none is written, not even for the start of tracking.
        d = self.start_daemon()
        self.assertEqual(d.stop(), 0, d.describe())
        self.assertFalse(os.path.exists(sharing))

        # A file of an earlier kind, with a guest and no "openedSince": after a start and a stop it
        # holds the start time and the same record, in the file's own form.
        guest = {"deviceId": "nPHONE", "person": "p1", "name": "Bo <B&B>", "app": "notes", "deviceName": "bos-phone",
                 "inviteId": "i1", "claimedAt": "2026-01-02T03:04:05Z", "lastOpened": "2026-01-03"}
        with open(sharing, "w") as f:
            json.dump({"invites": [], "guests": [guest]}, f)
        before = time.time()
        d = self.start_daemon()
        self.assertEqual(d.stop(), 0, d.describe())
        with open(sharing) as f:
            text = f.read()
        saved = json.loads(text)
        self.assertEqual(list(saved), ["invites", "guests", "feedback", "openedSince"])
        self.assertEqual(saved["invites"], [])   # there, though empty
        self.assertIsNone(saved["feedback"])     # never there
        self.assertEqual(saved["guests"], [guest])
        self.assertIn("Bo \\u003cB\\u0026B\\u003e", text)
        m = re.fullmatch(r"(.+T\d\d:\d\d:\d\d)(\.\d{1,9})?(Z|[+-]\d\d:\d\d)", saved["openedSince"])
        self.assertTrue(m, saved["openedSince"])
        zone = "+00:00" if m[3] == "Z" else m[3]
        since = datetime.datetime.fromisoformat(m[1] + zone).timestamp() + float("0" + (m[2] or ""))
        self.assertLessEqual(before - 1, since)
        self.assertLessEqual(since, time.time())

        # Started again, nothing is pending: the file stays byte for byte as it was.
        d = self.start_daemon()
        self.assertEqual(d.stop(), 0, d.describe())
        with open(sharing) as f:
            self.assertEqual(f.read(), text)


class Signals(DaemonTest):
    def test_term_and_int_shut_down_cleanly(self):
        for sig, name in ((signal.SIGTERM, "terminated"), (signal.SIGINT, "interrupt")):
            with self.subTest(signal=name):
                d = self.start_daemon(state=os.path.join(self.tmp, name))
                self.assertEqual(d.stop(sig), 0, d.describe())
                self.assertEqual(d.count(f"{name}: shutting down"), 1, d.describe())
                self.assertFalse(os.path.lexists(d.sock), "the socket file is left behind")
                self.assertEqual(d.stdout(), "")

    def test_signals_back_to_back(self):
        # A pending signal must not swallow the next one, and signals during shutdown don't end the process.
        cases = [
            ((signal.SIGHUP, signal.SIGTERM), "terminated"),
            ((signal.SIGHUP, signal.SIGINT), "interrupt"),
            ((signal.SIGTERM, signal.SIGTERM), "terminated"),
            ((signal.SIGINT, signal.SIGTERM), "interrupt"),
            ((signal.SIGTERM, signal.SIGHUP), "terminated"),
        ]
        self.write_config(DEMO)
        for i, (sigs, name) in enumerate(cases):
            for round_ in range(3):
                with self.subTest(signals=[s.name for s in sigs], round=round_):
                    d = self.start_daemon(state=os.path.join(self.tmp, f"s{i}-{round_}"))
                    for s in sigs:
                        d.send(s)
                    self.assertEqual(d.wait_exit(), 0, d.describe())
                    self.assertGreaterEqual(d.count(f"{name}: shutting down"), 1, d.describe())
                    self.assertFalse(os.path.lexists(d.sock))

    def test_open_client_does_not_hold_up_a_signalled_stop(self):
        d = self.start_daemon()
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.connect(d.sock)
            s.sendall(b'{"cmd":')
            time.sleep(0.1)
            started = time.monotonic()
            self.assertEqual(d.stop(timeout=5), 0, d.describe())
            self.assertLess(time.monotonic() - started, 4, d.describe())

    def test_after_kill_9_the_next_run_starts_at_once(self):
        d = self.start_daemon()
        d.send(signal.SIGKILL)
        d.wait_exit()
        # The dead daemon's socket file stays, and nobody answers on it.
        self.assertTrue(stat.S_ISSOCK(os.lstat(d.sock).st_mode))
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            with self.assertRaises(ConnectionRefusedError):
                s.connect(d.sock)
        started = time.monotonic()
        again = self.start_daemon()
        self.assertLess(time.monotonic() - started, 5)
        reply = again.call({"cmd": "status"})
        self.assertEqual((reply["ok"], reply["pid"]), (True, again.pid), again.describe())
        self.assertEqual(again.stop(), 0, again.describe())


class ControlSocket(DaemonTest):
    def setUp(self):
        super().setUp()
        self.d = self.start_daemon()

    def test_unknown_commands_get_the_exact_error_reply(self):
        cases = [
            (b'{"cmd":"frob"}\n', "frob"),
            (b'{}\n', ""),
            (b'{"cmd":""}\n', ""),
            (b'{"cmd":"STATUS"}\n', "STATUS"),
            # Member names match whatever their case; unknown members are ignored.
            (b'{"CMD":"frob","extra":[1,{"a":2}]}\n', "frob"),
            (b' \n\t{"cmd":"frob"}\n', "frob"),
            # Only the first value counts; what follows it is ignored.
            (b'{"cmd":"frob"} and then some', "frob"),
        ]
        for request, word in cases:
            with self.subTest(request=request):
                got = self.d.raw(request)
                self.assertEqual(got, b'{"ok":false,"error":"unknown command \\"' + word.encode()
                                 + b'\\"","processes":null}\n', self.d.describe())
        got = self.d.raw(b'{"cmd":"<a&b>"}\n')
        self.assertEqual(got, b'{"ok":false,"error":"unknown command \\"\\u003ca\\u0026b\\u003e\\"",'
                              b'"processes":null}\n')

    def test_requests_that_cannot_be_read_get_no_reply(self):
        cases = [
            (b"hello\n", False),
            (b"not json at all", True),
            (b'{"cmd":"frob",}\n', False),
            (b'{"cmd":', True),
            (b"", True),
        ]
        for request, half_close in cases:
            with self.subTest(request=request, half_close=half_close):
                self.assertEqual(self.d.raw(request, half_close=half_close, timeout=3), b"", self.d.describe())
        # None of that disturbed the daemon.
        self.assertTrue(self.d.call({"cmd": "status"})["ok"])

    def test_request_without_line_break_is_answered(self):
        for half_close in (True, False):
            with self.subTest(half_close=half_close):
                got = self.d.raw(b'{"cmd":"frob"}', half_close=half_close, timeout=3)
                self.assertEqual(got, b'{"ok":false,"error":"unknown command \\"frob\\"","processes":null}\n')
                got = self.d.raw(b'{"cmd":"status"}', half_close=half_close, timeout=3)
                self.assertTrue(got.startswith(b'{"ok":true,'), got)

    def test_a_stalled_client_does_not_hold_up_others(self):
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as stalled:
            stalled.connect(self.d.sock)
            stalled.sendall(b'{"cmd":"sta')
            reply = self.d.call({"cmd": "status"}, timeout=3)
            self.assertTrue(reply["ok"], reply)

    def test_status_reply(self):
        reply = self.d.call({"cmd": "status"})
        version = self.run_cli("version").out.strip()
        self.assertEqual((reply.get("ok"), reply.get("pid"), reply.get("version"), reply.get("processes")),
                         (True, self.d.pid, version, {}), reply)
        # No node, not in development, no updater, no failure.
        for absent in ("apps", "dev", "selfUpdating", "error"):
            self.assertNotIn(absent, reply)

    def test_replies_of_commands_that_succeed_carry_the_template(self):
        version = self.run_cli("version").out.strip()
        for request in ({"cmd": "reload"}, {"cmd": "certs"}, {"cmd": "certs", "slug": "nope"}):
            with self.subTest(request=request):
                reply = self.d.call(request)
                # No node, so no "apps" nor "certs"; "processes" is filled by "status" only.
                self.assertEqual(reply, {"ok": True, "pid": self.d.pid, "version": version, "processes": None})

    def test_update_now_without_an_updater(self):
        got = self.d.raw(b'{"cmd":"update-now","index":"aGk=","sig":"aGk="}\n')
        self.assertEqual(got, b'{"ok":false,"error":"this connector doesn\'t update itself: only a release build '
                              b'the service runs from the connector\'s bin folder does","processes":null}\n')


class Reload(DaemonTest):
    """Reloads with nodes that can't start: the nodes folder is a file, so each start fails at once."""

    def setUp(self):
        super().setUp()
        os.makedirs(self.state, 0o700)
        open(os.path.join(self.state, "nodes"), "w").close()
        self.no_node = f"can't start its node: mkdir {self.state}/nodes: not a directory"

    def test_sighup_and_reload_command_pick_up_the_config(self):
        d = self.start_daemon()
        d.wait_log(f"no config at {self.config}", prefix=True)
        self.write_config(DEMO)
        d.send(signal.SIGHUP)
        d.wait_log(f"[demo] {self.no_node}")
        reply = d.call({"cmd": "reload"})
        self.assertTrue(reply["ok"], reply)
        # A node that failed to start is tried again at the next reload, and is never listed.
        d.wait_log(f"[demo] {self.no_node}", times=2)  # the log's writer may follow the reply
        self.assertEqual(d.count(f"[demo] {self.no_node}"), 2, d.describe())
        self.assertNotIn("apps", d.call({"cmd": "status"}))
        self.assertEqual(d.count("[demo] published", prefix=True), 0, d.describe())

    def test_concurrent_reloads_all_complete(self):
        self.write_config(DEMO)
        d = self.start_daemon()
        d.wait_log(f"[demo] {self.no_node}")
        replies = [None] * 6

        def reload(i):
            replies[i] = exchange(d.sock, b'{"cmd":"reload"}\n', timeout=5)

        threads = [threading.Thread(target=reload, args=(i,)) for i in range(len(replies))]
        for t in threads:
            t.start()
        for t in threads:
            t.join(10)
        for got in replies:
            self.assertIsNotNone(got, d.describe())
            self.assertTrue(got.startswith(b'{"ok":true,'), got)
        # Each reload ran whole: one failed node start apiece, on top of the start-up's.
        d.wait_log(f"[demo] {self.no_node}", times=1 + len(replies))
        self.assertEqual(d.count(f"[demo] {self.no_node}"), 1 + len(replies), d.describe())

    def test_missing_config_is_logged_once_per_absence(self):
        d = self.start_daemon()
        line = f"no config at {self.config}: serving no apps, and keeping every app's guests until there is one"
        d.wait_log(line)
        steps = [
            (None, 1),  # still missing
            ('{"apps":[]}', 1),  # a file with no apps is not a missing file
            (None, 2),  # gone again
            (None, 2),
            (DEMO, 2),
            (None, 3),
        ]
        for content, times in steps:
            if content is None:
                if os.path.exists(self.config):
                    os.remove(self.config)
            else:
                self.write_config(content)
            reply = d.call({"cmd": "reload"})
            self.assertTrue(reply["ok"], reply)
            d.wait_log(line, times=times)  # the log's writer may put the line down after the reply
            self.assertEqual(d.count(line), times, f"after config {content!r}\n{d.describe()}")

    def test_broken_config_keeps_the_last_good_one(self):
        self.write_config(DEMO)
        d = self.start_daemon()
        d.wait_log(f"[demo] {self.no_node}")
        path = self.config
        cases = [
            ('{"apps":[{"name":"Demo","slug":"demo","port":"x"}]}', None),
            ("{", None),
            ('{"apps":[{"name":"Demo","slug":"demo","port":0}]}', "port 0 is out of range"),
            ('{"apps":[{"name":"Demo","slug":"demo","port":65536}]}', "port 65536 is out of range"),
            ('{"apps":[{"name":"  ","slug":"demo","port":3000}]}', "app name is empty"),
            ('{"apps":[{"name":"Demo","slug":"Demo","port":3000}]}',
             'slug "Demo" must be lowercase letters, digits and dashes (a DNS label, at most 63 characters)'),
        ]
        for i, (content, message) in enumerate(cases, 1):
            with self.subTest(content=content):
                self.write_config(content)
                reply = d.call({"cmd": "reload"})
                self.assertFalse(reply["ok"], reply)
                self.assertTrue(reply["error"].startswith(path + ": "), reply)
                if message is not None:
                    self.assertEqual(reply["error"], f"{path}: {message}")
                # The error reply holds only the failure.
                self.assertEqual(set(reply), {"ok", "error", "processes"}, reply)

                d.send(signal.SIGHUP)
                d.wait_log(f"reload: {path}: ", times=i, prefix=True)
                self.assertEqual(d.count(f"reload: {reply['error']}"), 1, d.describe())
                # The configuration of the last good load is still the daemon's.
                reply = d.call({"cmd": "restart", "slug": "demo"})
                self.assertEqual(reply["error"], "the connector doesn't run Demo, so it has nothing to restart")
        self.assertEqual(d.count(f"[demo] {self.no_node}"), 1, d.describe())
        self.assertIsNone(d.proc.poll(), d.describe())
        self.assertEqual(d.stop(), 0, d.describe())

    def test_broken_config_at_start_up(self):
        self.write_config('{"apps":[{"name":"Demo","slug":"demo","port":"x"}]}')
        d = self.start_daemon()
        d.wait_log(f"config: {self.config}: ", prefix=True)
        reply = d.call({"cmd": "restart", "slug": "demo"})
        self.assertEqual(reply["error"], 'no published app has the slug "demo"')
        self.assertEqual(d.count("no config at", prefix=True), 0, d.describe())

    def test_a_broken_commands_file_fails_the_load(self):
        self.write_config(DEMO)
        self.write_config('{"demo":{"run":"","dir":"/tmp"}}', name="commands.json")
        d = self.start_daemon()
        reply = d.call({"cmd": "reload"})
        self.assertEqual(reply["error"], f"{self.config}: demo has a directory but no command to run in it")

    def test_the_apps_command_runs_even_when_its_node_cant_start(self):
        self.write_config(DEMO)
        self.write_config('{"demo":{"run":"sleep 100","dir":"/tmp"}}', name="commands.json")
        d = self.start_daemon()
        d.wait_log(f"[demo] {self.no_node}")
        deadline = time.monotonic() + 10
        while not d.call({"cmd": "status"})["processes"].get("demo", {}).get("running"):
            self.assertLess(time.monotonic(), deadline, d.describe())
            time.sleep(0.05)
        pid = d.call({"cmd": "status"})["processes"]["demo"]["pid"]
        self.assertEqual(d.stop(), 0, d.describe())
        self.assertFalse(os.path.exists(f"/proc/{pid}/cmdline") and open(f"/proc/{pid}/cmdline").read(), pid)

    def test_restart(self):
        self.write_config({"apps": [{"name": "Demo", "slug": "demo", "port": 3000},
                                    {"name": "Other App", "slug": "other", "port": 3001}]})
        d = self.start_daemon()
        d.wait_log(f"[other] {self.no_node}")
        cases = [
            ("nope", 'no published app has the slug "nope"'),
            ("", 'no published app has the slug ""'),
            ("demo", "the connector doesn't run Demo, so it has nothing to restart"),
            ("other", "the connector doesn't run Other App, so it has nothing to restart"),
            ("Demo", 'no published app has the slug "Demo"; "Demo" is published as demo'),
            ("other-app", 'no published app has the slug "other-app"; "Other App" is published as other'),
        ]
        # A restart works on the last reload's configuration, not on the file as it is now.
        self.write_config('{"apps":[]}')
        for slug, error in cases:
            with self.subTest(slug=slug):
                reply = d.call({"cmd": "restart", "slug": slug})
                self.assertEqual(reply, {"ok": False, "error": error, "processes": None})


class LogFile(DaemonTest):
    def test_log_goes_to_the_file(self):
        cases = [(None, 0o600), ("earlier line\n", 0o640)]
        for i, (earlier, file_mode) in enumerate(cases):
            with self.subTest(existing=earlier is not None):
                log = os.path.join(self.tmp, f"daemon{i}.log")
                if earlier is not None:
                    with open(log, "w") as f:
                        f.write(earlier)
                    os.chmod(log, file_mode)
                d = self.start_daemon(state=os.path.join(self.tmp, f"s{i}"), log_file=log)
                self.assertEqual(d.stop(), 0, d.describe())
                self.assertEqual(mode(log), file_mode)
                self.assertEqual((d.stderr(), d.stdout()), ("", ""))
                with open(log) as f:
                    text = f.read()
                if earlier is not None:
                    self.assertTrue(text.startswith(earlier), text)
                    text = text[len(earlier):]
                for line in text.splitlines():
                    self.assertRegex(line, LOG_PREFIX)
                self.assertEqual(d.count("terminated: shutting down"), 1, d.describe())
                self.assertEqual(d.count("Zantrobel connector starting", prefix=True), 1, d.describe())

    def test_log_in_a_missing_folder(self):
        log = os.path.join(self.tmp, "nope", "daemon.log")
        r = self.run_cli("run", "--config", self.config, "--state", self.state, "--log", log, timeout=10)
        self.assertEqual(r.status, 1, r.err)
        self.assertEqual(r.out, "")
        self.assertEqual(len(r.err.splitlines()), 1, r.err)
        self.assertTrue(r.err.startswith("zantrobel: "), r.err)
        self.assertFalse(os.path.exists(self.state))


class DevelopmentFlags(DaemonTest):
    def test_development_flags_need_zantrobel_dev(self):
        flags = [["--control-url", "http://127.0.0.1:1"], ["--auth-key", "k"], ["--dev-tls-cert", "/nope.pem"],
                 ["--dev-headscale", "/nope/headscale"]]
        for dev in (None, "true", "0"):
            for args in flags:
                with self.subTest(args=args, ZANTROBEL_DEV=dev):
                    env = self.env() if dev is None else self.env(ZANTROBEL_DEV=dev)
                    r = self.run_cli("run", "--config", self.config, "--state", self.state, *args, env=env, timeout=10)
                    self.assertEqual(r.status, 1, r.err)
                    self.assertTrue(r.err.endswith(DEV_ONLY), r.err)
                    self.assertFalse(os.path.exists(self.state))

    def test_dev_mode_start(self):
        cases = [
            (["--control-url", "http://127.0.0.1:1"], True),
            (["--control-url", "http://127.0.0.1:1", "--auth-key", "k", "--dev-headscale", "/nope/headscale"], True),
            (["--auth-key", "k"], False),
        ]
        for i, (args, dev) in enumerate(cases):
            with self.subTest(args=args):
                d = self.start_daemon(*args, state=os.path.join(self.tmp, f"s{i}"), env=self.env(ZANTROBEL_DEV="1"))
                # The socket answers only once the start-up lines are written.
                self.assertEqual(d.call({"cmd": "status"}).get("dev"), True if dev else None)
                self.assertEqual(d.count("DEV MODE: control server http://127.0.0.1:1"), 1 if dev else 0,
                                 d.describe())
                if dev:
                    starting = d.messages().index(f"Zantrobel connector starting (config {self.config}, "
                                                  f"state {d.state})")
                    self.assertEqual(d.messages()[starting + 1], "DEV MODE: control server http://127.0.0.1:1")
                self.assertEqual(d.call({"cmd": "reload"}).get("dev"), True if dev else None)
                # A failure's reply holds only the failure.
                self.assertNotIn("dev", d.call({"cmd": "frob"}))
                self.assertEqual(d.stop(), 0, d.describe())

    def test_flags_that_alone_are_ignored(self):
        cases = [["--dev-headscale-config", os.path.join(self.tmp, "headscale.yaml")],
                 ["--dev-tls-key", os.path.join(self.tmp, "key.pem")]]
        for i, args in enumerate(cases):
            with self.subTest(args=args):
                d = self.start_daemon(*args, state=os.path.join(self.tmp, f"s{i}"))
                self.assertNotIn("dev", d.call({"cmd": "status"}))
                self.assertEqual(d.count("DEV MODE", prefix=True), 0, d.describe())
                self.assertEqual(d.stop(), 0, d.describe())

    def test_dev_certificate_that_cannot_be_loaded(self):
        junk = os.path.join(self.tmp, "junk.pem")
        with open(junk, "w") as f:
            f.write("not a certificate\n")
        cases = [["--dev-tls-cert", junk], ["--dev-tls-cert", junk, "--dev-tls-key", junk],
                 ["--dev-tls-cert", "/nope/cert.pem", "--dev-tls-key", "/nope/key.pem"]]
        for args in cases:
            with self.subTest(args=args):
                r = self.run_cli("run", "--config", self.config, "--state", self.state, *args,
                                 env=self.env(ZANTROBEL_DEV="1"), timeout=10)
                self.assertEqual(r.status, 1, r.err)
                self.assertTrue(r.err.splitlines()[-1].startswith("zantrobel: "), r.err)
                self.assertFalse(os.path.exists(self.state))


class Environment(DaemonTest):
    def test_embedded_node_variables_are_ignored_without_zantrobel_dev(self):
        # Given in reverse order, some of them empty: set is set.
        given = {name: ("" if i % 2 else "x") for i, name in enumerate(reversed(TSNET_ENV))}
        cases = [
            ({"TS_AUTHKEY": "x", "TS_LOG_TARGET": ""}, None, ["TS_AUTHKEY", "TS_LOG_TARGET"]),
            (given, None, TSNET_ENV),
            (given, "yes", TSNET_ENV),
            (given, "1", []),
        ]
        for i, (variables, dev, ignored) in enumerate(cases):
            with self.subTest(variables=sorted(variables), ZANTROBEL_DEV=dev):
                env = self.env(**variables)
                if dev is not None:
                    env["ZANTROBEL_DEV"] = dev
                d = self.start_daemon(state=os.path.join(self.tmp, f"s{i}"), env=env)
                messages = d.messages()
                lines = [m for m in messages if m.startswith("ignoring ")]
                self.assertEqual(lines, [f"ignoring {n} from the environment (it takes ZANTROBEL_DEV=1)"
                                         for n in ignored], d.describe())
                # They come right after the version line, before the start-up line.
                self.assertEqual(messages[1:1 + len(lines)], lines, d.describe())
                self.assertEqual(d.stop(), 0, d.describe())


if __name__ == "__main__":
    unittest.main()
