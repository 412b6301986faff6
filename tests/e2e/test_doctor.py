"""The doctor as the person runs it: its findings as text or JSON, and its exit status."""

import json
import os
import unittest

from harness import ScratchTest


class Doctor(ScratchTest):
    def down_fix(self):
        return (f"No connector is running for --config {self.config} and --state {self.state}. The connector the "
                "person installed uses the default paths, so nothing for these paths is served until the person "
                "runs a connector with them; an agent must not start one itself")

    def test_no_daemon_is_a_failing_finding(self):
        r = self.run_cli("doctor", "--config", self.config, "--state", self.state)
        self.assertEqual(r.status, 1)
        self.assertEqual(r.err, "", "a failing finding is the answer, not an error")
        self.assertTrue(r.out.startswith(
            "FAIL  daemon: the Zantrobel connector isn't running\n"
            f"      fix (you, not an agent): {self.down_fix()}\n"), r.out)

    def test_json_is_printed_whole_before_the_failure(self):
        r = self.run_cli("doctor", "--json", "--config", self.config, "--state", self.state)
        self.assertEqual(r.status, 1)
        self.assertEqual(r.err, "")
        self.assertTrue(r.out.startswith('{\n  "ok": false,\n  "checks": [\n'), r.out)
        self.assertTrue(r.out.endswith("}\n"), r.out)
        report = json.loads(r.out)
        self.assertEqual(list(report), ["ok", "checks"])
        self.assertFalse(report["ok"])
        self.assertEqual(report["checks"][0], {
            "id": "daemon",
            "status": "fail",
            "message": "the Zantrobel connector isn't running",
            "fix": self.down_fix(),
            "actor": "person",
        })

    def test_unreadable_config_prints_no_findings(self):
        os.makedirs(os.path.dirname(self.config))
        with open(self.config, "w") as f:
            f.write("{not json")
        r = self.run_cli("doctor", "--config", self.config, "--state", self.state)
        self.assertEqual(r.status, 1)
        self.assertEqual(r.out, "")
        self.assertTrue(r.err.startswith(f"zantrobel: {self.config}: "), r.err)

    def test_takes_no_argument(self):
        r = self.run_cli("doctor", "blog", "--config", self.config, "--state", self.state)
        self.assertEqual(r.status, 1)
        self.assertEqual(r.out, "")
        self.assertTrue(r.err.startswith('zantrobel: unexpected argument "blog"'), r.err)


if __name__ == "__main__":
    unittest.main()
