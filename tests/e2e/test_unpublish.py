"""The unpublish command without a daemon: what it removes from the configuration and says, and\nthe policy step of a shared app."""

import json
import os
import unittest

from harness import DaemonTest
from policytailnet import APPLY, BEFORE, NOT_RUNNING, OWNER, PolicyTest


class Unpublish(DaemonTest):
    def flags(self):
        return ["--config", self.config, "--state", self.state]

    def saved(self):
        with open(self.config) as f:
            return json.load(f)

    def setUp(self):
        super().setUp()
        self.write_config({"apps": [
            {"name": "Notes", "slug": "notes", "port": 4101},
            {"name": "Wiki", "slug": "wiki", "port": 4102, "shareable": True},
            {"name": "Blog", "slug": "blog", "port": 4103},
        ]})

    def test_an_app_that_never_logged_in(self):
        r = self.run_cli("unpublish", *self.flags(), "notes", stdin="")
        self.assertEqual((r.status, r.out, r.err), (0, "Unpublished notes.\n", ""))
        self.assertEqual([a["slug"] for a in self.saved()["apps"]], ["wiki", "blog"])

        r = self.run_cli("unpublish", *self.flags(), "notes", stdin="")
        self.assertEqual((r.status, r.out), (1, ""))
        self.assertTrue(r.err.startswith('zantrobel: no published app has the slug "notes"'), r.err)

    def test_refusals_change_nothing(self):
        before = self.saved()
        r = self.run_cli("unpublish", *self.flags(), "wiki", stdin="")
        self.assertEqual((r.status, r.out), (1, ""))
        self.assertEqual(r.err, "zantrobel: Wiki is shareable, so it can only be unpublished in a terminal: "
                                "zantrobel unpublish wiki\n")
        r = self.run_cli("unpublish", *self.flags(), stdin="")
        self.assertEqual((r.status, r.err), (1, "zantrobel: usage: zantrobel unpublish <slug>\n"))
        self.assertEqual(self.saved(), before)


class UnpublishShared(PolicyTest):
    """A shared app, unpublished in a terminal, takes its tags and guest rule out of the policy."""

    def test_unpublishing_the_shared_app_takes_its_rules_out(self):
        self.assertEqual(self.share()[0], 0)
        s = self.start("unpublish", "notes")
        shown = s.read_until(APPLY)
        self.assertTrue(shown.startswith(
            "Unpublished notes. Its guests are removed when the connector next starts. Its node is deleted from your "
            "tailnet; publishing it again logs in a new one.\nIts tags and guest rule can go from your tailnet policy "
            "too.\n\n" + NOT_RUNNING + f"Owner: {OWNER}\n\nProposed change to your tailnet policy:\n"
            "  - Stop sharing notes: "), shown)
        changes = shown.split("Proposed change to your tailnet policy:\n", 1)[1].split("\n\n", 1)[0]
        self.assertEqual(len(changes.splitlines()), 1, changes)
        s.type("yes")
        status, out, err = s.finish()
        self.assertEqual((status, err), (0, ""), out)
        self.assertEqual(self.live()[0], BEFORE)
        self.assertEqual([a["slug"] for a in self.saved()["apps"]], ["blog"])

        # A plain app that never logged in says only that.
        s = self.start("unpublish", "blog")
        self.assertEqual(s.finish(), (0, "Unpublished blog.\n", ""))


if __name__ == "__main__":
    unittest.main()
