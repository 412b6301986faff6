"""The README's demo, scripts/demo.sh, run against the built executables: it publishes an app with
`zantrobel publish --run`, logs its node in as the owner, fetches it as the owner's phone through
the front door and, in a terminal, shares it with Bob, serves his phone as a guest, reads his
feedback and refuses him after revoke; it stops everything it started, and a step that fails is
named with its reason."""

import json
import os
import re
import subprocess
import unittest
import urllib.parse

from harness import EXE, LOOPCTL, ScratchTest
from test_share_commands import LINK, QR_BLOCK, terminal_run

DEMO = os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../scripts/demo.sh")
STEP = re.compile(r"^\d+\. (.+)\n", re.M)
SGR = re.compile(r"\x1b\[[0-9;]*m")


def steps(out):
    """The demo's output by step: each headline, and what follows it up to the next one."""
    parts = STEP.split(out)
    return dict(zip(parts[1::2], parts[2::2]))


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
    def demo_env(self):
        return self.env(ZANTROBEL_DEMO_EXE=os.path.abspath(EXE), ZANTROBEL_DEMO_LOOPCTL=os.path.abspath(LOOPCTL),
                        TMPDIR=self.tmp)

    def assert_left_nothing(self):
        """Its scratch folder is gone, and so is everything that ran in it (loopctl, the daemon, the app)."""
        self.assertEqual([n for n in os.listdir(self.tmp) if n.startswith("zantrobel-demo-")], [])
        self.assertEqual(cwd_under(self.tmp), [])

    def test_the_demo_serves_the_owner_and_cleans_up(self):
        proc = subprocess.run(["bash", DEMO], stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              env=self.demo_env(), timeout=240)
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
        # Without a terminal the commands that grant access aren't run, and the demo says why.
        self.assertIn("\nSharing the app with a guest would come next, but zantrobel setup-sharing and share grant "
                      "access,\nso they run only at a terminal, where a person answers them;", out)
        self.assertNotIn("$ zantrobel share", out)
        self.assert_left_nothing()

    def test_in_a_terminal_bob_is_invited_served_as_a_guest_and_refused_after_revoke(self):
        status, raw, err = terminal_run(["bash", DEMO], self.demo_env(), timeout=240)
        self.assertEqual(status, 0, raw + err)
        self.assertRegex(raw, QR_BLOCK)
        out = SGR.sub("", raw.replace("\r\n", "\n"))
        by_headline = steps(out)

        def step(headline):
            self.assertIn(headline, by_headline, out)
            return by_headline[headline]

        self.assertIn("Type yes to record: yes\nRecorded amelie@example.com as the owner",
                      step("Make the app shareable, which records you as its owner"))
        policy = step("Change the tailnet policy so that guests reach only the app; the old policy is kept")
        self.assertIn("\n--- current policy\n+++ proposed policy\n", policy)
        self.assertRegex(policy, r"\nType yes to apply this change: yes\nApplied; the old policy is saved in "
                                 r"/\S+/policy-backups/\S+\.hujson\. Checking\.\.\.\n")

        link = LINK.search(step("Invite Bob to the app"))
        self.assertIsNotNone(link, out)
        fields = urllib.parse.parse_qs(link.group(0).split("#", 1)[1])
        self.assertEqual([fields[k] for k in ("app", "to", "v")], [["recipes"], ["Bob"], ["1"]])
        self.assertRegex(fields["key"][0], r"^tskey-auth-")

        guest = step("Open the app as Bob's phone")
        echo = json.loads(guest[guest.index("\n{") :])
        self.assertEqual((echo["Zantrobel-Role"], echo["Zantrobel-User"]), ("guest", "Bob"))
        self.assertRegex(echo["Zantrobel-User-Id"], r"^guest:[0-9a-f]{10}$")
        self.assertEqual([h for h in echo if h.lower().startswith("tailscale-user-")], [])

        feedback = step("Bob sends feedback with a screenshot from his phone, and you read it")
        self.assertRegex(feedback, r"\n +<untrusted-([0-9a-f]{10})>The soup needs a photo\.</untrusted-\1>\n"
                                   r" +page: <untrusted-\1>https://recipes\.example\.ts\.net/soup</untrusted-\1>\n"
                                   r" +screenshot: /\S+/feedback/[0-9a-f]{10}\.png\n")
        access = step("See who has access, and take Bob's back")
        self.assertRegex(access, r"\nBob +[0-9a-f]{10} +recipes +bobs-phone ")
        self.assertIn("\nRemoved Bob from recipes (device bobs-phone).", access)
        # Refused by the connector at once, or as a stranger once the node has heard the phone is gone.
        self.assertRegex(step("Bob's phone is refused now (this step fails on purpose)"),
                         r"\nHTTP/1\.1 403 Forbidden\nZantrobel-Error: (not_invited|unknown_caller)\n")
        self.assertRegex(step("See the app, the sharing and the feedback in zantrobel status"),
                         r"\nSharing: owner amelie@example\.com .*, 0 guests, 0 invites out\.\nFeedback: 1, latest:\n")
        self.assertIn("\n- zantrobel doctor says", out.split("\nWhat next\n", 1)[1])
        self.assert_left_nothing()

    def test_a_failed_step_is_named_with_its_reason(self):
        env = self.env(ZANTROBEL_DEMO_EXE=os.path.abspath(EXE), ZANTROBEL_DEMO_LOOPCTL="/bin/false", TMPDIR=self.tmp)
        proc = subprocess.run(["bash", DEMO], capture_output=True, text=True, env=env, timeout=60)
        self.assertEqual(proc.returncode, 1, proc.stdout + proc.stderr)
        self.assertRegex(proc.stderr, r"^\nThe demo failed at step \d+ \(Start the development tailnet[^)]*\): "
                                      r"loopctl exited with status 1 before it listened\n$")
        self.assertEqual([n for n in os.listdir(self.tmp) if n.startswith("zantrobel-demo-")], [])

    def test_a_failed_command_is_reported_with_its_own_status(self):
        fake = os.path.join(self.tmp, "zantrobel")
        with open(fake, "w") as f:
            f.write("#!/bin/sh\necho 'not today' >&2\nexit 3\n")
        os.chmod(fake, 0o755)
        env = self.env(ZANTROBEL_DEMO_EXE=fake, ZANTROBEL_DEMO_LOOPCTL=os.path.abspath(LOOPCTL), TMPDIR=self.tmp)
        proc = subprocess.run(["bash", DEMO], stdin=subprocess.DEVNULL, capture_output=True, text=True, env=env,
                              timeout=60)
        self.assertEqual(proc.returncode, 1, proc.stdout + proc.stderr)
        self.assertIn("\n$ zantrobel version\nnot today\n", proc.stdout)
        self.assertEqual(proc.stderr, "\nThe demo failed at step 1 (Check which zantrobel this is): "
                                      "zantrobel exited with status 3\n")


if __name__ == "__main__":
    unittest.main()
