"""The command line as a new user meets it: usage, help, unknown words, version, guide, flags."""

import os
import re
import unittest

from harness import ScratchTest


class CommandLine(ScratchTest):
    def test_usage_and_help_words(self):
        usage = self.golden("usage.txt")
        bare = self.run_cli()
        self.assertEqual((bare.status, bare.out, bare.err), (2, "", usage))
        for word in ("help", "-h", "--help"):
            r = self.run_cli(word)
            self.assertEqual((r.status, r.out, r.err), (0, usage, ""), word)

    def test_unknown_command(self):
        r = self.run_cli("frob", "--config", self.config)
        self.assertEqual(r.status, 2)
        self.assertEqual(r.out, "")
        self.assertEqual(r.err, 'unknown command "frob"\n\n' + self.golden("usage.txt"))

    def test_no_hidden_word_but_env0_does_anything(self):
        # The helper that gives app processes their descriptor limit answers to no word, and a
        # marker that its parent didn't write is no marker.
        stray = dict(self.env(), ZANTROBEL_DESCRIPTOR_HELPER=f"1024:{os.getpid() + 1}")
        for args, env in ((["__nofile"], None), (["__nofile", "1024", "/bin/echo", "hi"], None),
                          (["/bin/echo", "hi"], stray)):
            r = self.run_cli(*args, env=env)
            self.assertEqual((r.status, r.out), (2, ""), args)
            self.assertEqual(r.err, f'unknown command "{args[0]}"\n\n' + self.golden("usage.txt"), args)

    def test_version_ignores_every_argument(self):
        r = self.run_cli("version", "--config", "/nope", "--frob")
        self.assertEqual(r.status, 0, r.err)
        self.assertRegex(r.out, r"^(devel(-[0-9a-f]{12}(-modified)?)?|\d+\.\d+\.\d+)\n$")
        self.assertEqual(r.err, "")

    def test_a_start_loads_no_libcurl(self):
        # libcurl and the thirty libraries it brings are loaded at the first outbound request:
        # a command that never goes online must not pay for them at every start.
        r = self.run_cli(env=self.env(LD_TRACE_LOADED_OBJECTS="1"))
        self.assertEqual(r.status, 0, r.err)
        self.assertIn("libc.so", r.out)
        self.assertNotIn("libcurl", r.out)

    def test_guide_prints_the_embedded_guide_unchanged(self):
        r = self.run_cli("guide", "--config", self.config, "--state", self.state)
        self.assertEqual((r.status, r.err), (0, ""))
        self.assertTrue(r.out.startswith("# Building apps for Zantrobel\n"), r.out)
        # Reading the guide creates nothing.
        self.assertFalse(os.path.exists(os.path.dirname(self.config)))
        self.assertFalse(os.path.exists(self.state))

    def test_command_usage_matches_golden(self):
        env = self.env(HOME="/home/golden")
        for flag in ("-h", "--help", "-help"):
            r = self.run_cli("guide", flag, env=env)
            self.assertEqual((r.status, r.out), (0, ""), flag)
            self.assertEqual(r.err, self.golden("guide_usage.txt"), flag)

    def test_flag_errors_end_with_status_2_and_the_usage(self):
        env = self.env(HOME="/home/golden")
        cases = [
            (["guide", "--frob"], "flag provided but not defined: -frob\n"),
            (["guide", "--config"], "flag needs an argument: -config\n"),
        ]
        for args, first in cases:
            r = self.run_cli(*args, env=env)
            self.assertEqual(r.status, 2, args)
            self.assertEqual(r.err, first + self.golden("guide_usage.txt"), args)

    def test_stray_arguments(self):
        r = self.run_cli("guide", "extra")
        self.assertEqual(r.status, 1)
        self.assertEqual(r.err, "zantrobel: unexpected argument \"extra\": put a value with spaces in quotes, "
                                "such as --name \"Brand New\" or --run 'npm start'\n")
        r = self.run_cli("guide", "--config", "my", "config.json")
        self.assertEqual(r.status, 1)
        self.assertEqual(r.err, "zantrobel: unexpected argument \"config.json\" after --config \"my\": put a value "
                                "with spaces in quotes, such as --config \"my config.json\"\n")

    def test_every_command_is_reachable(self):
        # Each command of the usage text is in the table: its -h prints its own usage.
        words = ["run", "publish", "unpublish", "status", "doctor", "check", "auth status", "setup-sharing", "share",
                 "guests", "revoke", "feedback", "mcp", "logs", "new", "guide", "restart", "update on"]
        for w in words:
            r = self.run_cli(*w.split(), "-h")
            self.assertEqual((r.status, r.out), (0, ""), w + ": " + r.err)
            self.assertIn(f"zantrobel {w.split()[0]}", r.err, w)

    def test_help_of_command_groups_and_flags(self):
        env = self.env(HOME="/home/golden")
        # A command of sub-commands shows all of them for its help, as any command shows its own.
        groups = {"auth": ["  zantrobel auth set [--oauth-client-id <id>]     reads the secret from stdin",
                           "  zantrobel auth status [--check]", "  zantrobel auth remove"],
                  "update": ["  zantrobel update off|on                         stop installing updates, or start "
                             "again (it checks daily either way)",
                             "  zantrobel update now --index <file>             install the release a canary index "
                             "names, at once (testing a release)"]}
        for group, lines in groups.items():
            for flag in ("-h", "--help", "-help"):
                r = self.run_cli(group, flag, env=env)
                self.assertEqual((r.status, r.out), (0, ""), f"{group} {flag}: {r.err}")
                self.assertTrue(r.err.startswith("Usage:\n" + "\n".join(lines) + "\n\nFlags:\n  -config string\n"),
                                r.err)
            r = self.run_cli(group, "--frob", env=env)
            self.assertEqual(r.status, 2, group)
            self.assertTrue(r.err.startswith("flag provided but not defined: -frob\nUsage:\n" + lines[0]), r.err)
            r = self.run_cli(group, "--config", "x", env=env)
            self.assertEqual(r.status, 1, group)
            self.assertTrue(r.err.startswith(f"zantrobel: usage: zantrobel {group} "), r.err)

        # A name in backquotes in a flag's help would be taken for its value's name.
        for words in (["share"], ["revoke"]):
            r = self.run_cli(*words, "--help", env=env)
            self.assertEqual((r.status, r.out), (0, ""), words)
            self.assertIn("  -person string\n", r.err, words)
            self.assertIn(" by person ID (see zantrobel guests)\n", r.err, words)
            self.assertNotIn("`", r.err, words)

    def test_env0_prints_the_environment(self):
        r = self.run_cli("__env0", env={"A": "1", "B": "two words"})
        self.assertEqual(r.status, 0)
        self.assertEqual(r.out, "zantrobel-env\nA=1\0B=two words")


if __name__ == "__main__":
    unittest.main()
