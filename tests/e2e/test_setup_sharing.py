"""setup-sharing on the development tailnet as a person runs it: standard input a terminal, the
output through pipes, the policy changed only after yes, backed up, read back and rolled back."""

import os
import stat
import time
import unittest

from devices import App, wait_for
from policytailnet import ACL, ALLOW_ALL, APPLY, BEFORE, NEXT, NOT_RUNNING, OWNER, PolicyTest


class SetupSharing(PolicyTest):
    def test_a_pipe_is_refused_before_any_request(self):
        for flags in ([], ["--rollback"]):
            r = self.run_cli("setup-sharing", *self.flags(), *flags, stdin="")
            self.assertEqual((r.status, r.out), (1, ""), flags)
            self.assertEqual(r.err, "zantrobel: setup-sharing asks you to type yes before it changes your tailnet "
                                    "policy, so run it in a terminal (there is no --yes)\n")
        self.assertEqual(self.net.requests(), [])

    def test_remove_needs_an_app_no_longer_shareable(self):
        s = self.start("setup-sharing", "--remove", "notes")
        self.assertEqual(s.finish(), (1, "", "zantrobel: Notes is still shareable; `zantrobel unpublish notes` stops "
                                             "sharing it\n"))
        self.assertEqual(self.net.requests(), [])

        # Shared, then dropped from the configuration by hand: --remove takes its rules out later.
        self.assertEqual(self.share()[0], 0)
        self.write_config({"owner": OWNER, "apps": [{"name": "Blog", "slug": "blog", "port": 4102}]})
        s = self.start("setup-sharing", "--remove", "notes")
        shown = s.read_until(APPLY)
        self.assertIn("Proposed change to your tailnet policy:\n  - Stop sharing notes: ", shown)
        s.type("yes")
        status, out, err = s.finish()
        self.assertEqual((status, err), (0, ""), out)
        self.assertEqual(self.live()[0], BEFORE)

    def test_remove_keeps_the_persons_rule_and_its_comment(self):
        # The connector's rules last in "grants" and "tagOwners", each closing bracket on the last
        # rule's line, and the person's rule above them ending in a comment of its own.
        before, after = (self.policy(f"hand-rule-before-notes{s}.hujson") for s in ("", ".removed"))
        self.net.control("policy", {"body": before})
        self.write_config({"owner": OWNER, "apps": [{"name": "Blog", "slug": "blog", "port": 4102}]})
        s = self.start("setup-sharing", "--remove", "notes")
        shown = s.read_until(APPLY)
        self.assertIn("Proposed change to your tailnet policy:\n  - Stop sharing notes: remove tag:zantrobel-app-notes "
                      "and tag:zantrobel-guest-notes, the rule between them, and tag:zantrobel-app-notes from grants "
                      "rule 2.\n", shown)
        self.assertIn('\n+\t\t"tag:server": ["autogroup:admin"] // the build box\n+\t},\n', shown)
        self.assertIn('\n+\t\t{"src": ["autogroup:member"], "dst": ["tag:server"], "ip": ["tcp:22"]} // ssh to the build '
                      'box\n+\t],\n', shown)
        s.type("yes")
        status, out, err = s.finish()
        self.assertEqual((status, err), (0, ""), out)
        self.assertIn("Done: the policy reads back as written", out)
        self.assertEqual(self.live()[0], after)

        # Nothing of notes is left to remove.
        s = self.start("setup-sharing", "--remove", "notes")
        status, out, err = s.finish()
        self.assertEqual((status, err), (0, ""), out)
        self.assertNotIn(APPLY, out)
        self.assertEqual(self.live()[0], after)

    @staticmethod
    def policy(name):
        with open(os.path.join(os.path.dirname(__file__), "policies", name)) as f:
            return f.read()

    def test_sharing_notes_then_again(self):
        _, etag = self.live()
        status, out, err, shown = self.share(" YES ")
        self.assertEqual((status, err), (0, ""), out)
        self.assertTrue(shown.startswith(NOT_RUNNING + f"Owner: {OWNER}\n\nProposed change to your tailnet policy:\n"
                                         "  - Add tagOwners for tag:zantrobel-app-notes, tag:zantrobel-guest-notes"),
                        shown)
        self.assertIn("\n\n--- current policy\n+++ proposed policy\n", shown)
        self.assertIn("\nSafety report:\n  - Each shareable app has its own tags", shown)
        self.assertTrue(shown.endswith("restores the backup later.\n\n" + APPLY), shown)
        [kept] = self.files()
        path = os.path.join(self.backups, kept)
        self.assertEqual(out[len(shown):],
                         f"Applied; the old policy is saved in {path}. Checking...\n"
                         "Done: the policy reads back as written; the connector isn't running, so that is the only "
                         f"check.\nRecorded {OWNER} as the owner; guests see you as \"amelie\".\n" + NEXT)
        with open(path) as f:
            self.assertEqual(f.read(), BEFORE)
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
        self.assertEqual(stat.S_IMODE(os.stat(self.backups).st_mode), 0o700)
        [write] = self.writes()
        self.assertEqual(write["headers"]["if-match"], etag)
        self.assertIn("tag:zantrobel-guest-notes", self.live()[0])
        self.assertEqual((self.saved()["owner"], self.saved()["ownerLabel"]), (OWNER, "amelie"))

        # Again: nothing to change, no question.
        s = self.start("setup-sharing")
        status, out, err = s.finish()
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(out, NOT_RUNNING + f"Owner: {OWNER}\n\nYour tailnet policy already has what sharing needs "
                              "(shareable: notes); nothing to change.\n" + NEXT)
        self.assertEqual(len(self.writes()), 1)

    def test_anything_but_yes_changes_nothing(self):
        status, out, err, shown = self.share("y")
        self.assertEqual((status, err, out[len(shown):]), (0, "", "Nothing changed.\n"))
        self.assertFalse(os.path.exists(self.backups))
        self.assertEqual(self.live()[0], BEFORE)
        self.assertNotIn("owner", self.saved())

    def test_failures_around_the_write(self):
        edited = "// by hand\n" + BEFORE
        cases = [
            ("an edit while the question waits", None,
             lambda: self.net.control("policy", {"body": edited}),
             "zantrobel: the policy changed since it was read (someone edited it), so nothing changed; run it again "
             "to see the new diff\n", edited, 0),
            ("the API rejects the text",
             {"method": "POST", "path": ACL + "/validate", "status": 400,
              "body": {"message": "test(s) failed: bob can't reach notes"}},
             None, "zantrobel: nothing changed: ", BEFORE, 0),
            ("the read-back differs",
             {"method": "GET", "path": ACL, "status": 200, "body": {}, "headers": {"ETag": '"other"'}, "skip": 1},
             None, "zantrobel: the change was rolled back: Tailscale returned a different policy than the one "
                   "written\n", BEFORE, 1),
        ]
        for name, fault, during, err_start, live, kept in cases:
            with self.subTest(name):
                self.net.control("faults/clear")
                self.net.control("policy", {"body": BEFORE})
                for f in self.files():
                    os.remove(os.path.join(self.backups, f))
                if fault:
                    self.net.control("faults", fault)
                status, out, err, _ = self.share(after_question=during)
                self.assertEqual(status, 1, out)
                self.assertTrue(err.startswith(err_start), err)
                self.assertEqual(self.live()[0], live)
                self.assertEqual(len(self.files()), kept, self.files())
                self.assertTrue(all(f.endswith(".hujson") for f in self.files()))
                if name == "the API rejects the text":
                    self.assertEqual(self.writes(), [])
                if kept:
                    self.assertIn("Problem: Tailscale returned a different policy than the one written\n"
                                  "Rolling back to the saved policy...\n", out)
                self.net.control("requests/clear")

    def test_a_lost_answer_then_the_checks(self):
        self.net.control("faults", {"method": "POST", "path": ACL, "after": True})
        status, out, err, shown = self.share()
        self.assertEqual((status, err), (0, ""), out)
        rest = out[len(shown):]
        self.assertTrue(rest.startswith("The answer to the write was lost ("), rest)
        self.assertIn("), but the policy reads back as written.\nApplied; the old policy is saved in ", rest)
        self.assertIn("Done: the policy reads back as written; the connector isn't running", rest)
        self.assertEqual(len(self.files()), 1)
        self.assertIn("tag:zantrobel-guest-notes", self.live()[0])

    def test_rollback_restores_the_newest_backup(self):
        # Only a pending file: nothing to restore.
        os.makedirs(self.backups, mode=0o700)
        with open(os.path.join(self.backups, "20260101T000000.000Z.hujson.pending"), "w") as f:
            f.write(ALLOW_ALL)
        s = self.start("setup-sharing", "--rollback")
        self.assertEqual(s.finish()[1:], (NOT_RUNNING, "zantrobel: no policy backup yet; Zantrobel saves one before it changes "
                                              "the policy\n"))

        self.assertEqual(self.share()[0], 0)
        [kept] = [f for f in self.files() if f.endswith(".hujson")]
        path = os.path.join(self.backups, kept)
        s = self.start("setup-sharing", "--rollback")
        shown = s.read_until("Type yes to restore the backup: ")
        self.assertTrue(shown.startswith(NOT_RUNNING + f"Restoring {path} would change the live policy like this:\n\n"
                                         "--- current policy\n+++ proposed policy\n"), shown)
        self.assertIn("\n-\t\t\"tag:zantrobel-guest-notes\": [\"autogroup:admin\"],\n", shown)
        self.assertTrue(shown.endswith("\nShareable app nodes and guests stop working without the Zantrobel rules.\n"
                                       "Type yes to restore the backup: "), shown)
        s.type("yes")
        status, out, err = s.finish()
        self.assertEqual((status, err, out[len(shown):]), (0, "", f"Restored {path}.\n"))
        self.assertEqual(self.live()[0], BEFORE)

        s = self.start("setup-sharing", "--rollback")
        self.assertEqual(s.finish(), (0, NOT_RUNNING + f"The live policy already matches the last backup ({path}). "
                                         "Nothing to do.\n", ""))

        # A guest device and an allow-all backup: refused.
        newest = os.path.join(self.backups, "29990101T000000.000Z.hujson")
        with open(newest, "w") as f:
            f.write(ALLOW_ALL)
        self.net.control("devices", {"hostname": "bob", "tags": ["tag:zantrobel-guest-notes"]})
        s = self.start("setup-sharing", "--rollback")
        status, out, err = s.finish()
        self.assertEqual((status, err), (1, "zantrobel: the policy needs a manual edit first\n"))
        self.assertTrue(out.startswith(NOT_RUNNING + f"Not restoring {newest}: guests or open invites are on your "
                                       "tailnet, and it would let guest devices reach more than their apps.\n"
                                       "Zantrobel won't change this policy on its own:\n"), out)
        self.assertEqual(self.live()[0], BEFORE)

    def test_publish_shareable_runs_the_policy_step(self):
        app = App(self)
        publish = ["publish", "--name", "Fresh", "--port", str(app.port), "--shareable", "--owner", OWNER]
        r = self.run_cli(*publish, *self.flags(), stdin="")
        self.assertEqual((r.status, r.out), (1, f"Guests you invite to Fresh will reach whatever listens on "
                                                f"127.0.0.1:{app.port}.\n"))
        self.assertEqual(r.err, "zantrobel: publish --shareable changes your tailnet policy, so a person has to run "
                                "it in a terminal and type yes (there is no --yes)\n")

        s = self.start(*publish)
        shown = s.read_until("Type yes to record: ")
        self.assertEqual(shown, f"Guests you invite to Fresh will reach whatever listens on 127.0.0.1:{app.port}.\n"
                                + NOT_RUNNING + f"Owner: {OWNER}, guests see you as \"amelie\". Type yes to record: ")
        s.type("yes")
        plan = s.read_until(APPLY)[len(shown):]
        self.assertTrue(plan.startswith(f"Owner: {OWNER}\n\nProposed change to your tailnet policy:\n  - Add tagOwners "
                                        "for tag:zantrobel-app-fresh, tag:zantrobel-guest-fresh, "
                                        "tag:zantrobel-app-notes, tag:zantrobel-guest-notes"), plan)
        s.type("yes")
        status, out, err = s.finish()
        self.assertIn(f"Recorded {OWNER} as the owner; guests see you as \"amelie\".\n\nMaking fresh shareable: "
                      "replacing its node with one tagged tag:zantrobel-app-fresh (same name) and logging it in, which "
                      f"can take up to 90 seconds.\nPublished Fresh as \"fresh\" -> 127.0.0.1:{app.port}\n", out)
        self.assertIn("\nThe connector isn't running, so nothing is served yet.", out)
        self.assertEqual(err, "")
        self.assertEqual(status, 0, out)
        self.assertIn("tag:zantrobel-guest-fresh", self.live()[0])
        cfg = self.saved()
        self.assertEqual((cfg["owner"], [a["slug"] for a in cfg["apps"] if a.get("shareable")]), (OWNER, ["notes", "fresh"]))

        # With a development control server, its policy is left alone.
        self.start_daemon("--control-url", self.net.url, env=self.env(ZANTROBEL_DEV="1"))
        s = self.start("publish", "--slug", "fresh", "--shareable")
        status, out, err = s.finish(timeout=240)
        self.assertTrue(out.startswith(f"Guests you invite to Fresh will reach whatever listens on 127.0.0.1:{app.port} "
                                       "(the port it is published with now).\n(Development control server: its policy "
                                       "is a file you edit, so Zantrobel leaves it alone.)\n"), out)
        self.assertNotIn("Owner:", out)
        self.assertEqual((status, err), (0, ""), out)
        # The daemon started it tagged, as the configuration already marked it shareable.
        self.assertIn("\nFresh is already a shareable app node (tag:zantrobel-app-fresh)\n", out)

    def test_app_nodes_that_stop_seeing_the_owner_roll_back(self):
        app = App(self)
        self.write_config({"owner": OWNER, "ownerLabel": "Amélie",
                           "apps": [{"name": "Notes", "slug": "notes", "port": app.port, "shareable": True}]})
        d = self.start_daemon("--control-url", self.net.url, env=self.env(ZANTROBEL_DEV="1"))

        def sees_owner():
            peers = (d.call({"cmd": "health"}, timeout=15).get("health") or {}).get("notes") or []
            return any(p.get("login") == OWNER for p in peers)
        wait_for("the app node seeing the owner's phone", sees_owner, timeout=30, describe=d.describe)

        s = self.start("setup-sharing")
        s.read_until(APPLY)
        s.type("yes")
        s.read_until("Checking...\n")
        applied = time.monotonic()
        self.net.control("delete", {"device": "pixel"})
        status, out, err = s.finish(timeout=120)
        self.assertLess(time.monotonic() - applied, 80)
        self.assertEqual((status, err), (1, "zantrobel: the change was rolled back: the app node notes no longer "
                                            "sees any of your devices\n"), out)
        self.assertNotIn("The connector isn't running", out)
        self.assertIn("Problem: the app node notes no longer sees any of your devices\nRolling back to the saved "
                      "policy...\n", out)
        self.assertEqual(self.live()[0], BEFORE)


if __name__ == "__main__":
    unittest.main()
