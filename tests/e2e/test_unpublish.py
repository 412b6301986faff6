"""The unpublish command without a daemon: what it removes from the configuration and says."""

import json
import os
import unittest

from harness import DaemonTest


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


if __name__ == "__main__":
    unittest.main()
