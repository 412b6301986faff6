"""The README's demo, scripts/demo.sh, run against the built executables: it publishes an app with
`zantrobel publish --run`, logs its node in as the owner, fetches it as the owner's phone through
the front door, and stops everything it started; a step that fails is named with its reason."""

import os
import subprocess
import unittest

from harness import EXE, LOOPCTL, ScratchTest

DEMO = os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../scripts/demo.sh")


def cwd_under(folder):
    """The processes whose working folder lies inside folder."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            cwd = os.readlink(f"/proc/{pid}/cwd")
        except OSError:
            continue
        if cwd == folder or cwd.startswith(folder + "/"):
            found.append(pid)
    return found


class Demo(ScratchTest):
    def test_the_demo_serves_the_owner_and_cleans_up(self):
        env = self.env(ZANTROBEL_DEMO_EXE=os.path.abspath(EXE), ZANTROBEL_DEMO_LOOPCTL=os.path.abspath(LOOPCTL),
                       TMPDIR=self.tmp)
        proc = subprocess.run(["bash", DEMO], capture_output=True, text=True, env=env, timeout=240)
        out = proc.stdout
        self.assertEqual(proc.returncode, 0, out + proc.stderr)
        # Neither set-up nor a build ran.
        self.assertNotIn("ninja", out + proc.stderr)

        self.assertIn('Published Recipes as "recipes" -> 127.0.0.1:', out)
        self.assertIn("Log this app's node in to your tailnet (one time):\n  http://", out)
        self.assertRegex(out, r"\nServing at https://recipes\.\S+/\n")
        # The headers the app received from the owner's phone.
        for line in ['"Tailscale-User-Login": "amelie@example.com"', '"Zantrobel-User-Id": "amelie@example.com"',
                     '"Zantrobel-Role": "owner"', '"Tailscale-User-Name": "=?utf-8?q?Am=C3=A9lie_Poulain?="']:
            self.assertIn(line, out)
        self.assertIn("HTTP/1.1 403 Forbidden\nZantrobel-Error: unknown_caller\n", out)
        self.assertIn('{"role":"owner","user":"Amélie Poulain","userId":"amelie@example.com","app":"recipes"', out)
        self.assertIn("The daemon exited with status 0.", out)
        # Shown commands keep the quotes a shell needs.
        self.assertRegex(out, r"\n\$ zantrobel publish --name Recipes --port \d+ --run 'python3 app\.py \$PORT' --dir /")
        self.assertIn("\nWhat next\n", out)

        # Its scratch folder is gone, and so is everything that ran in it (the app, the daemon).
        self.assertEqual([n for n in os.listdir(self.tmp) if n.startswith("zantrobel-demo-")], [])
        self.assertEqual(cwd_under(self.tmp), [])

    def test_a_failed_step_is_named_with_its_reason(self):
        env = self.env(ZANTROBEL_DEMO_EXE=os.path.abspath(EXE), ZANTROBEL_DEMO_LOOPCTL="/bin/false", TMPDIR=self.tmp)
        proc = subprocess.run(["bash", DEMO], capture_output=True, text=True, env=env, timeout=60)
        self.assertEqual(proc.returncode, 1, proc.stdout + proc.stderr)
        self.assertRegex(proc.stderr, r"^\nThe demo failed at step \d+ \(Start the development tailnet[^)]*\): "
                                      r"loopctl exited with status 1 before it listened\n$")
        self.assertEqual([n for n in os.listdir(self.tmp) if n.startswith("zantrobel-demo-")], [])


if __name__ == "__main__":
    unittest.main()
