"""The update command as a person meets it without a daemon, and against a development daemon,
which never updates itself."""

import os
import stat
import unittest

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


if __name__ == "__main__":
    unittest.main()
