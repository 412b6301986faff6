"""The systemd user unit shipped as scripts/zantrobel.service, checked by systemd itself."""

import os
import shutil
import stat
import subprocess
import unittest

from harness import EXE, ScratchTest

UNIT = os.path.join(os.path.dirname(__file__), "../../scripts/zantrobel.service")


class ServiceUnit(ScratchTest):
    def test_the_unit_restarts_always_and_runs_the_installed_executable(self):
        with open(UNIT) as f:
            lines = [line.strip() for line in f]
        self.assertIn("ExecStart=%h/.local/state/zantrobel/bin/zantrobel run --service --log "
                      "%h/.local/state/zantrobel/zantrobel.log", lines)
        # An exit to restart on a new release has status 0, which Restart=on-failure leaves down.
        self.assertIn("Restart=always", lines)
        self.assertIn("RestartSec=2", lines)
        self.assertIn("WantedBy=default.target", lines)

    @unittest.skipUnless(shutil.which("systemd-analyze"), "systemd-analyze is not installed")
    def test_systemd_analyze_verifies_it(self):
        runtime = os.path.join(self.tmp, "run")
        os.mkdir(runtime, 0o700)
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": self.home, "XDG_RUNTIME_DIR": runtime}

        def verify():
            return subprocess.run(["systemd-analyze", "verify", "--user", UNIT], env=env, capture_output=True,
                                  text=True, timeout=60)

        r = verify()
        self.assertNotEqual(r.returncode, 0, "a unit whose executable is missing must not verify")
        binary = os.path.join(self.home, ".local/state/zantrobel/bin/zantrobel")
        os.makedirs(os.path.dirname(binary))
        shutil.copy(EXE, binary)
        os.chmod(binary, stat.S_IRWXU)
        r = verify()
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)


if __name__ == "__main__":
    unittest.main()
