"""Release 1.0.0 installed and run as the service (tests/e2e/service.py plays systemd): its daily
check, update now refused until it has been awake ten minutes, then the swap to 1.0.1, whose
trial is killed by SIGKILL so that its next start rolls back to 1.0.0.

It waits the real ten minutes: the awake time is the wall clock's, and no build shortens it."""

import base64
import hashlib
import io
import json
import os
import shutil
import signal
import subprocess
import sys
import tarfile
import time
import unittest

import releasesign
from harness import ScratchTest
from service import Service, wait_for

HERE = os.path.dirname(__file__)
RELEASE_A = os.environ.get("ZANTROBEL_RELEASE_A") or os.path.join(HERE, "../../build/connector/zantrobel_release_a")
RELEASE_B = os.environ.get("ZANTROBEL_RELEASE_B") or os.path.join(HERE, "../../build/connector/zantrobel_release_b")
KEYS = os.environ.get("RELEASE_TEST_KEYS") or os.path.join(HERE, "../../build/release-test-keys")
ARCHIVE = "zantrobel-connector-linux-amd64.tar.gz"


def read(path, mode="r"):
    with open(path, mode) as f:
        return f.read()


def write(path, data):
    with open(path, "wb" if isinstance(data, bytes) else "w") as f:
        f.write(data)


def sign(namespace, data):
    return releasesign.sign(os.path.join(KEYS, "ed25519"), namespace, data)


class SwapAndRollback(ScratchTest):
    def start_server(self, root):
        srv = subprocess.Popen([sys.executable, os.path.join(HERE, "releaseserver.py"), root, "--listen",
                                "127.77.9.1:8080"], stdout=subprocess.PIPE, text=True)
        self.addCleanup(srv.wait)
        self.addCleanup(srv.kill)
        self.assertTrue(srv.stdout.readline().startswith("listening on 127.77.9.1:8080"))

    def update_now(self, index_file):
        return subprocess.run([os.path.join(self.state, "bin", "zantrobel"), "update", "now", "--index", index_file,
                               "--config", self.config, "--state", self.state],
                              env=self.env(), capture_output=True, text=True, timeout=600)

    def test_update_now_swaps_after_ten_minutes_and_a_killed_trial_rolls_back(self):
        # The releases: 1.0.1's archive, a daily index that names it, and a canary index.
        root = os.path.join(self.tmp, "releases")
        os.makedirs(os.path.join(root, "1.0.1"))
        # Stripped, as a release is, which keeps the archive small.
        release_b = os.path.join(self.tmp, "zantrobel_release_b")
        subprocess.run(["strip", "--strip-all", "-o", release_b, RELEASE_B], check=True, timeout=120)
        buf = io.BytesIO()
        with tarfile.open(fileobj=buf, mode="w:gz", compresslevel=1) as tar:
            data = read(release_b, "rb")
            info = tarfile.TarInfo("zantrobel-connector-1.0.1/zantrobel")
            info.size, info.mode = len(data), 0o755
            tar.addfile(info, io.BytesIO(data))
        archive = buf.getvalue()
        write(os.path.join(root, "1.0.1", ARCHIVE), archive)
        index = json.dumps({"latest": "1.0.1", "secure": "1.0.0", "reinstallBelow": "1.0.0", "serial": 1,
                            "archives": {ARCHIVE: hashlib.sha256(archive).hexdigest()}}).encode()
        write(os.path.join(root, "latest.json"), index)
        write(os.path.join(root, "latest.json.sig"), sign("zantrobel-latest", index))
        canary = os.path.join(self.tmp, "canary.json")
        write(canary, index)
        self.start_server(root)

        binary = os.path.join(self.state, "bin", "zantrobel")
        os.makedirs(os.path.dirname(binary))
        shutil.copy(RELEASE_A, binary)
        release_a = read(RELEASE_A, "rb")
        log = os.path.join(self.tmp, "zantrobel.log")
        service = Service(self.state, self.config, log, self.env()).start()
        self.addCleanup(service.stop)
        started = time.monotonic()
        describe = lambda: f"statuses {service.statuses}\n--- log ---\n{read(log) if os.path.exists(log) else ''}"

        # The daily check at once.
        state_file = os.path.join(self.state, "update.json")
        checked = lambda: os.path.exists(state_file) and json.loads(read(state_file)).get("checkedBy")
        self.assertEqual(wait_for(checked, 20), "1.0.0", describe())
        self.assertIn("updates: checking daily (off: false)\n", read(log))
        self.assertEqual(base64.b64decode(json.loads(read(state_file))["index"]), index)

        # update now: an index signed for the daily check is refused, a canary waits for ten minutes.
        write(canary + ".sig", sign("zantrobel-latest", index))
        r = self.update_now(canary)
        self.assertEqual(r.stderr, "zantrobel: the connector doesn't take this index: the signature is for "
                                   "zantrobel-latest, not zantrobel-canary\n")
        write(canary + ".sig", sign("zantrobel-canary", index))
        r = self.update_now(canary)
        self.assertEqual((r.returncode, r.stderr), (1, "zantrobel: the connector swaps only once it has been up and "
                                                       "awake for 10 minutes, so its apps are serving: try again in "
                                                       "10 minutes\n"))

        # Ten minutes awake: installed at once.
        time.sleep(max(0.0, started + 10 * 60 + 5 - time.monotonic()))
        r = self.update_now(canary)
        self.assertEqual((r.returncode, r.stdout, r.stderr),
                         (0, "Installing 1.0.1: the connector restarts on it.\n", ""), describe())
        self.assertEqual(service.wait_exits(1, 70), [0], describe())

        # 1.0.1 starts on its trial, 1.0.0 kept beside it.
        trial_file = os.path.join(self.state, "update-trial.json")
        counted = lambda: os.path.exists(trial_file) and json.loads(read(trial_file)).get("starts") == 1
        self.assertTrue(wait_for(counted, 20), describe())
        record = json.loads(read(trial_file))
        self.assertEqual((record["from"], record["to"], record["namespace"]), ("1.0.0", "1.0.1", "zantrobel-canary"))
        self.assertEqual(read(binary + ".prev", "rb"), release_a)
        self.assertEqual(read(binary, "rb"), data)
        self.assertFalse(os.path.exists(os.path.join(self.state, "bin", "zantrobel.next")))
        self.assertTrue(wait_for(lambda: os.path.exists(os.path.join(self.state, "zantrobel.sock")), 20), describe())

        # Killed within its trial: the next start rolls back at once, and 1.0.0 runs again.
        os.kill(service.pid(), signal.SIGKILL)
        statuses = service.wait_exits(3, 30)
        self.assertEqual(statuses[:3], [0, -signal.SIGKILL, 1], describe())
        self.assertEqual(read(binary, "rb"), release_a)
        self.assertFalse(os.path.exists(binary + ".prev"))
        self.assertFalse(os.path.exists(trial_file))
        failed = json.loads(read(state_file))["failed"]
        self.assertEqual((failed["version"], failed["count"], failed["error"]),
                         ("1.0.1", 1, "1.0.1 started again within its trial: it crashed, hung or was killed"))
        self.assertIn("updates: rolling back from 1.0.1 to 1.0.0: 1.0.1 started again within its trial: it crashed, "
                      "hung or was killed\n", read(log))
        self.assertEqual(service.wait_starts(4, 10), 4)
        version = subprocess.run([binary, "version"], capture_output=True, text=True, timeout=10)
        self.assertEqual(version.stdout, "1.0.0\n")


if __name__ == "__main__":
    unittest.main()
