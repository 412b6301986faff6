"""The apps' own commands under the daemon: restarts with their wait, the process group and its record, the
environment, the stop at shutdown, and groups left behind by a daemon that was killed."""

import json
import os
import signal
import stat
import time
import unittest
import urllib.request

from harness import DaemonTest, free_port


def start_time(pid):
    """The 22nd field of the process's stat line, read behind the command name."""
    with open(f"/proc/{pid}/stat") as f:
        return int(f.read().rsplit(")", 1)[1].split()[19])


def running(pid):
    """Alive and not merely waiting for its parent to collect it."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


class Processes(DaemonTest):
    """Daemons whose nodes can't start (the nodes folder is a file), so only the processes are at work."""

    def setUp(self):
        super().setUp()
        os.makedirs(self.state, 0o700)
        open(os.path.join(self.state, "nodes"), "w").close()
        self.app_dir = os.path.join(self.tmp, "app")
        os.mkdir(self.app_dir)
        self.logs = os.path.join(self.state, "logs")
        self.record = os.path.join(self.logs, "demo.pid")

    def publish(self, run, port=3000):
        self.write_config({"apps": [{"name": "Demo", "slug": "demo", "port": port}]})
        self.write_config({"demo": {"run": run, "dir": self.app_dir}}, name="commands.json")

    def app_log(self):
        try:
            with open(os.path.join(self.logs, "demo.log"), errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def process(self, d):
        return d.call({"cmd": "status"})["processes"].get("demo", {})

    def wait_running(self, d, other_than=None, timeout=10.0):
        """The pid of the app's run once it runs; the group is killed at the test's end whatever happens."""
        deadline = time.monotonic() + timeout
        while True:
            p = self.process(d)
            if p.get("running") and p.get("pid") not in (None, other_than):
                pid = p["pid"]
                self.assertGreater(pid, 1)
                self.addCleanup(self.kill_group, pid)
                return pid
            if time.monotonic() > deadline:
                self.fail(f"the app isn't running within {timeout}s: {p}\n{d.describe()}")
            time.sleep(0.05)

    def wait_for(self, what, ok, d, timeout=10.0):
        deadline = time.monotonic() + timeout
        while not ok():
            if time.monotonic() > deadline:
                self.fail(f"{what} didn't happen within {timeout}s\n{d.describe()}\n--- app log ---\n{self.app_log()}")
            time.sleep(0.05)

    def test_an_app_that_ends_is_started_again_after_a_doubling_wait(self):
        self.publish("exit 0")
        d = self.start_daemon()
        for wait in ("1s", "2s", "4s"):
            d.wait_log(f"[demo] the app exited (exit status 0); starting it again in {wait}", timeout=10)
        p = self.process(d)
        self.assertEqual(p["restarts"], 2, p)
        self.assertEqual(p["lastExit"], "exit status 0", p)
        self.assertFalse(p["running"], p)
        self.assertNotIn("pid", p)

        log = self.app_log()
        self.assertRegex(log, r"\[zantrobel \d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] starting \"exit 0\" in " +
                         self.app_dir + r" \(PORT=3000\)\n")
        for wait in ("1s", "2s", "4s"):
            self.assertIn(f"] exited (exit status 0); starting it again in {wait}\n", log)
        self.assertEqual(stat.S_IMODE(os.stat(os.path.join(self.logs, "demo.log")).st_mode), 0o600)
        self.assertEqual(stat.S_IMODE(os.stat(self.logs).st_mode), 0o700)
        self.assertFalse(os.path.exists(self.record))
        self.assertEqual(d.stop(), 0, d.describe())

    def test_a_server_runs_in_its_own_group_with_its_record_and_environment(self):
        port = free_port()
        self.publish("python3 -m http.server $PORT --bind 127.0.0.1", port)
        d = self.start_daemon()
        pid = self.wait_running(d)
        self.assertEqual(os.getpgid(pid), pid)
        self.assertNotEqual(os.getpgid(pid), os.getpgid(d.pid))

        def answers():
            try:
                with urllib.request.urlopen(f"http://127.0.0.1:{port}/", timeout=1) as r:
                    return r.status == 200
            except OSError:
                return False
        self.wait_for("the server's answer", answers, d)

        with open(self.record, "rb") as f:
            self.assertEqual(f.read(), b'{"pgid":%d,"start":%d}' % (pid, start_time(pid)))
        self.assertEqual(stat.S_IMODE(os.stat(self.record).st_mode), 0o600)

        with open(f"/proc/{pid}/environ", "rb") as f:
            env = [e.decode() for e in f.read().split(b"\0") if e]
        for entry in (f"PORT={port}", "HOST=127.0.0.1", f"PWD={self.app_dir}", "NPM_CONFIG_UPDATE_NOTIFIER=false"):
            self.assertIn(entry, env)
        # Each name once.
        names = [e.split("=", 1)[0] for e in env]
        self.assertEqual(len(names), len(set(names)), env)

        # The restart command gives the app a fresh run and a fresh count.
        reply = d.call({"cmd": "restart", "slug": "demo"}, timeout=30)
        self.assertTrue(reply["ok"], reply)
        self.assertFalse(running(pid))
        again = self.wait_running(d, other_than=pid)
        self.assertEqual(self.process(d)["restarts"], 0)
        self.assertNotIn("lastExit", self.process(d))

        self.assertEqual(d.stop(), 0, d.describe())
        self.assertFalse(running(again))
        self.assertFalse(os.path.exists(self.record))

    def test_an_app_ignoring_sigterm_is_killed_five_seconds_after_the_daemon_is_told_to_stop(self):
        self.publish("trap '' TERM; echo ready; while :; do sleep 1; done")
        d = self.start_daemon()
        pid = self.wait_running(d)
        self.wait_for("the app's first line", lambda: "\nready\n" in self.app_log(), d)
        self.assertTrue(os.path.exists(self.record))

        began = time.monotonic()
        d.send(signal.SIGTERM)
        status = d.wait_exit(timeout=15)
        took = time.monotonic() - began
        self.assertEqual(status, 0, d.describe())
        self.assertGreaterEqual(took, 5.0)
        self.assertLess(took, 9.0)
        self.assertFalse(running(pid))
        self.assertFalse(os.path.exists(self.record))
        self.assertIn("] stopped (signal: killed)\n", self.app_log())

    def test_a_group_left_by_a_killed_daemon_is_ended_by_the_next_one(self):
        self.publish("sleep 1000")
        first = self.start_daemon()
        pid = self.wait_running(first)
        with open(self.record) as f:
            self.assertEqual(json.load(f), {"pgid": pid, "start": start_time(pid)})
        first.kill()  # SIGKILL: nothing is stopped, the record stays
        self.assertTrue(running(pid))
        self.assertTrue(os.path.exists(self.record))

        second = self.start_daemon()
        second.wait_log(f"[demo] ending process group {pid}, which a connector that didn't stop cleanly left running",
                        timeout=10)
        self.wait_for("the old group's end", lambda: not running(pid), second)
        fresh = self.wait_running(second, other_than=pid)
        self.wait_for("the new run's record", lambda: os.path.exists(self.record), second)
        with open(self.record) as f:
            self.assertEqual(json.load(f)["pgid"], fresh)
        self.assertEqual(second.stop(), 0, second.describe())
        self.assertFalse(running(fresh))


if __name__ == "__main__":
    unittest.main()
