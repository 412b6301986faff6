"""The update command as a person meets it without a daemon, and against a development daemon,
which never updates itself."""

import base64
import json
import os
import shutil
import signal
import stat
import subprocess
import sys
import time
import unittest

import releasesign
from harness import DaemonTest, Loopctl


class UpdateCommand(DaemonTest):
    def cli(self, *args):
        return self.run_cli("update", *args, "--config", self.config, "--state", self.state)

    def test_usage_and_unknown_words(self):
        r = self.run_cli("update")
        self.assertEqual((r.status, r.out, r.err), (1, "", "zantrobel: usage: zantrobel update off|on|now --index <file>\n"))
        r = self.cli("frob")
        self.assertEqual(r.err, 'zantrobel: unknown update command "frob"; use off, on or now\n')
        r = self.cli("now")
        self.assertEqual(r.err, "zantrobel: usage: zantrobel update now --index <file>\n")
        r = self.cli("on", "extra")
        self.assertEqual(r.status, 1)
        self.assertIn('unexpected argument "extra"', r.err)

    def test_off_writes_the_marker_and_on_removes_it(self):
        r = self.cli("off")
        self.assertEqual((r.status, r.err), (0, ""))
        self.assertTrue(r.out.startswith("Updates are off: `zantrobel update on` turns them back on."), r.out)
        marker = os.path.join(self.state, "updates-off")
        with open(marker) as f:
            self.assertEqual(f.read(), "Updates are off: zantrobel update on turns them back on.\n")
        self.assertEqual(stat.S_IMODE(os.stat(marker).st_mode), 0o600)
        for _ in range(2):
            r = self.cli("on")
            self.assertEqual((r.status, r.err), (0, ""))
            self.assertTrue(r.out.startswith("Updates are on."), r.out)
            self.assertFalse(os.path.exists(marker))

    def test_now_reads_both_files_before_asking_the_daemon(self):
        index = os.path.join(self.tmp, "canary.json")
        with open(index, "w") as f:
            f.write("{}")
        r = self.cli("now", "--index", index)
        self.assertEqual(r.status, 1)
        self.assertEqual(r.err, f"zantrobel: open {index}.sig: no such file or directory\n")
        with open(index + ".sig", "w") as f:
            f.write("sig")
        r = self.cli("now", "--index", index)
        self.assertEqual(r.status, 1)
        self.assertTrue(r.err.startswith("zantrobel: the Zantrobel connector isn't running. "), r.err)

        net = Loopctl(self, os.path.join(self.tmp, "devnet"))
        self.start_daemon("--control-url", net.url, env=self.env(ZANTROBEL_DEV="1"))
        # A large mistaken file is read only as far as the daemon would look.
        with open(index, "wb") as f:
            f.write(b"x" * (8 << 20))
        r = self.cli("now", "--index", index)
        self.assertEqual(r.status, 1)
        self.assertEqual(r.err, "zantrobel: this connector doesn't update itself: only a release build the service "
                                "runs from the connector's bin folder does\n")




RELEASE_A = os.environ.get("ZANTROBEL_RELEASE_A") or os.path.join(
    os.path.dirname(__file__), "../../build/connector/zantrobel_release_a")
KEYS = os.environ.get("RELEASE_TEST_KEYS") or os.path.join(os.path.dirname(__file__), "../../build/release-test-keys")


class ReleaseService(DaemonTest):
    """Release 1.0.0 run as the service from STATE/bin/zantrobel checks the release server at once."""

    def start_server(self, root):
        here = os.path.dirname(__file__)
        srv = subprocess.Popen([sys.executable, os.path.join(here, "releaseserver.py"), root, "--listen", "127.77.9.1:8080"],
                               stdout=subprocess.PIPE, text=True)
        self.addCleanup(srv.wait)
        self.addCleanup(srv.kill)
        self.assertTrue(srv.stdout.readline().startswith("listening on 127.77.9.1:8080"))
        return srv

    def test_a_release_run_as_the_service_checks_and_holds_the_index(self):
        root = os.path.join(self.tmp, "releases")
        os.makedirs(root)
        index = b'{"latest":"1.0.1","secure":"1.0.0","reinstallBelow":"1.0.0","serial":1,"archives":{}}'
        with open(os.path.join(root, "latest.json"), "wb") as f:
            f.write(index)
        with open(os.path.join(root, "latest.json.sig"), "w") as f:
            f.write(releasesign.sign(os.path.join(KEYS, "ed25519"), "zantrobel-latest", index))
        self.start_server(root)

        binary = os.path.join(self.state, "bin", "zantrobel")
        os.makedirs(os.path.dirname(binary))
        shutil.copy(RELEASE_A, binary)
        log = os.path.join(self.tmp, "zantrobel.log")
        d = subprocess.Popen([binary, "run", "--service", "--config", self.config, "--state", self.state, "--log", log],
                             env=self.env(), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(d.wait)
        self.addCleanup(d.kill)
        state_file = os.path.join(self.state, "update.json")
        for _ in range(200):
            if os.path.exists(state_file):
                with open(state_file) as f:
                    state = json.load(f)
                if state.get("checkedBy"):
                    break
            time.sleep(0.1)
        with open(log) as f:
            text = f.read()
        self.assertIn("updates: checking daily (off: false)\n", text)
        self.assertIn("update check: the index names 1.0.1 as the latest, 1.0.0 as secure and 1.0.0 as the oldest "
                      "to update without its install script\n", text)
        self.assertEqual(state["checkedBy"], "1.0.0")
        self.assertEqual(base64.b64decode(state["index"]), index)

        # update now, through the control socket: refused in its order.
        canary = os.path.join(self.tmp, "canary.json")
        with open(canary, "wb") as f:
            f.write(index)
        for namespace, want in (
            ("zantrobel-latest", "the connector doesn't take this index: the signature is for zantrobel-latest, "
                                 "not zantrobel-canary"),
            ("zantrobel-canary", "the connector swaps only once it has been up and awake for 10 minutes, so its "
                                 "apps are serving: try again in 10 minutes"),
        ):
            with open(canary + ".sig", "w") as f:
                f.write(releasesign.sign(os.path.join(KEYS, "ed25519"), namespace, index))
            r = subprocess.run([binary, "update", "now", "--index", canary, "--config", self.config, "--state",
                                self.state], env=self.env(), capture_output=True, text=True, timeout=30)
            self.assertEqual((r.returncode, r.stdout), (1, ""), r.stderr)
            self.assertEqual(r.stderr, "zantrobel: " + want + "\n")


class TrialStart(DaemonTest):
    """The first decisions of a service start on a written trial record and STATE/bin/zantrobel.prev,
    with release 1.0.0 as the installed executable."""

    def setUp(self):
        super().setUp()
        self.binary = os.path.join(self.state, "bin", "zantrobel")
        os.makedirs(os.path.dirname(self.binary))
        shutil.copy(RELEASE_A, self.binary)
        self.prev = self.binary + ".prev"
        with open(self.prev, "w") as f:
            f.write("#!/bin/sh\necho 0.9.0\n")
        self.trial = os.path.join(self.state, "update-trial.json")
        self.log = os.path.join(self.tmp, "zantrobel.log")

    def write_record(self, to="1.0.0", namespace="zantrobel-latest", index=b"", sig=""):
        record = {"from": "0.9.0", "to": to, "at": "2026-12-14T02:50:00Z", "apps": None,
                  "index": base64.b64encode(index).decode(), "sig": base64.b64encode(sig.encode()).decode(),
                  "namespace": namespace, "starts": 0}
        with open(self.trial, "w") as f:
            json.dump(record, f)

    def start(self):
        return subprocess.Popen([self.binary, "run", "--service", "--config", self.config, "--state", self.state,
                                 "--log", self.log], env=self.env(), stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)

    def log_text(self):
        with open(self.log) as f:
            return f.read()

    def wait_serving(self, proc):
        sock = os.path.join(self.state, "zantrobel.sock")
        for _ in range(200):
            if os.path.exists(sock) or proc.poll() is not None:
                break
            time.sleep(0.1)
        self.assertTrue(os.path.exists(sock), self.log_text())

    def stop(self, proc):
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(15), 0)

    def test_another_versions_record_goes_silently(self):
        self.write_record(to="1.0.5")
        proc = self.start()
        self.addCleanup(proc.kill)
        self.wait_serving(proc)
        self.assertFalse(os.path.exists(self.trial))
        self.assertNotIn("trial", self.log_text())
        self.stop(proc)
        self.assertTrue(os.path.exists(self.prev))

    def test_nothing_to_roll_back_to_ends_the_trial(self):
        os.unlink(self.prev)
        self.write_record()
        proc = self.start()
        self.addCleanup(proc.kill)
        self.wait_serving(proc)
        self.assertIn("updates: 1.0.0 has nothing to roll back to, so its trial ends\n", self.log_text())
        self.assertFalse(os.path.exists(self.trial))
        self.stop(proc)

    def test_only_a_separate_log_value_takes_the_trials_first_lines(self):
        os.unlink(self.prev)
        self.write_record()
        err = os.path.join(self.tmp, "stderr")
        with open(err, "w") as f:
            proc = subprocess.Popen([self.binary, "run", "--service", "--config", self.config, "--state", self.state,
                                     "--log=" + self.log], env=self.env(), stdout=subprocess.DEVNULL, stderr=f)
        self.addCleanup(proc.kill)
        self.wait_serving(proc)
        line = "updates: 1.0.0 has nothing to roll back to, so its trial ends\n"
        self.assertNotIn(line, self.log_text())
        with open(err) as f:
            self.assertIn(line, f.read())
        self.stop(proc)

    def test_an_index_of_another_namespace_rolls_back_at_once(self):
        self.write_record(namespace="file")
        proc = self.start()
        self.addCleanup(proc.kill)
        self.assertEqual(proc.wait(20), 1)
        why = "1.0.0 doesn't verify the index that brought it: no index of the latest release or a canary"
        self.assertIn(f"updates: rolling back from 1.0.0 to 0.9.0: {why}\n", self.log_text())
        with open(self.binary) as f:
            self.assertEqual(f.read(), "#!/bin/sh\necho 0.9.0\n")
        self.assertFalse(os.path.exists(self.prev))
        self.assertFalse(os.path.exists(self.trial))
        self.assertFalse(os.path.exists(os.path.join(self.state, "zantrobel.sock")))
        with open(os.path.join(self.state, "update.json")) as f:
            failed = json.load(f)["failed"]
        self.assertEqual((failed["version"], failed["count"], failed["error"]), ("1.0.0", 1, why))

    def test_sigterm_in_a_trial_puts_its_start_count_back(self):
        index = b'{"latest":"1.0.0","secure":"1.0.0","reinstallBelow":"1.0.0","serial":1}'
        self.write_record(index=index, sig=releasesign.sign(os.path.join(KEYS, "ed25519"), "zantrobel-latest", index))
        proc = self.start()
        self.addCleanup(proc.kill)
        self.wait_serving(proc)
        with open(self.trial) as f:
            record = json.load(f)
        self.assertEqual(record["starts"], 1)
        self.assertIn("started", record)
        self.stop(proc)
        with open(self.trial) as f:
            self.assertEqual(json.load(f)["starts"], 0)
        with open(self.binary, "rb") as a, open(RELEASE_A, "rb") as b:
            self.assertEqual(a.read(), b.read())


if __name__ == "__main__":
    unittest.main()
