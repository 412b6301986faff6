"""`zantrobel new`: the report a new user reads, and every refusal, which writes nothing."""

import json
import os
import socket
import stat
import struct
import unittest

from harness import EXE, ScratchTest


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    assert head[:8] == b"\x89PNG\r\n\x1a\n", head
    return struct.unpack(">II", head[16:24])


def port_busy(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
        return True
    except OSError:
        return False


class NewTest(ScratchTest):
    def setUp(self):
        super().setUp()
        # The executable and a stub node first on PATH; the system's own folders after it for the
        # stub's shell, but never a real node.
        self.bin = os.path.join(self.tmp, "bin")
        os.mkdir(self.bin)
        os.symlink(os.path.abspath(EXE), os.path.join(self.bin, "zantrobel"))
        self.work = os.path.join(self.tmp, "work")
        os.mkdir(self.work)
        self.stub_node('echo v22.13.0')

    def stub_node(self, body):
        path = os.path.join(self.bin, "node")
        with open(path, "w") as f:
            f.write("#!/bin/sh\n" + body + "\n")
        os.chmod(path, 0o755)

    def new(self, *args, path=None, cwd=None, timeout=30):
        import subprocess
        env = self.env(PATH=path if path is not None else self.bin)
        proc = subprocess.run(["zantrobel", "new", *args], capture_output=True, text=True, env=env,
                              cwd=cwd or self.work, timeout=timeout,
                              executable=os.path.join(self.bin, "zantrobel"))
        return proc

    def test_the_report_and_the_files(self):
        if port_busy(23960):
            self.skipTest("something on this machine listens on 23960")
        got = self.new("Shopping List")
        self.assertEqual(got.returncode, 0, got.stderr)
        folder = os.path.join(self.work, "shopping-list")
        self.assertEqual(got.stdout, (
            f"Created Shopping List in {folder}, on port 23960 (chosen by its name; --port picks another).\n\n"
            "Try it on this computer (a person in a terminal; a coding agent publishes it below instead):\n"
            f"  cd \"{folder}\"\n"
            "  npm start\n"
            "then open http://127.0.0.1:23960/ (Ctrl-C stops it).\n\n"
            "Put it on your phone. If you started it above, stop it first (Ctrl-C), since the connector runs its own "
            "copy on the same port and keeps it running:\n"
            f"  zantrobel publish --port 23960 --name \"Shopping List\" --run 'npm start' --dir \"{folder}\"\n"
            "  zantrobel check shopping-list\n\n"
            "The guide to building apps for Zantrobel: zantrobel guide\n"))
        self.assertEqual(got.stderr, "")

        self.assertEqual(sorted(os.path.relpath(os.path.join(d, f), folder)
                                for d, _, files in os.walk(folder) for f in files), [
            ".gitignore", "README.md", "package.json", "public/app.js", "public/apple-touch-icon.png",
            "public/icon-512.png", "public/index.html", "public/manifest.webmanifest", "public/styles.css",
            "server.js"])
        with open(os.path.join(folder, "public", "styles.css")) as f:
            css = f.read()
        self.assertIn("#0b7a75", css)
        self.assertIn("#5fd1c6", css)
        self.assertEqual(png_size(os.path.join(folder, "public", "icon-512.png")), (512, 512))
        self.assertEqual(png_size(os.path.join(folder, "public", "apple-touch-icon.png")), (180, 180))
        with open(os.path.join(folder, "public", "manifest.webmanifest")) as f:
            manifest = json.load(f)
        self.assertEqual((manifest["name"], manifest["theme_color"]), ("Shopping List", "#f2f2f7"))
        with open(os.path.join(folder, "package.json")) as f:
            self.assertEqual(json.load(f)["name"], "shopping-list")
        self.assertEqual(stat.S_IMODE(os.stat(folder).st_mode), 0o755)

        # The same name again: refused, nothing changed.
        again = self.new("Shopping List")
        self.assertEqual(again.returncode, 1)
        self.assertEqual(again.stderr, f"zantrobel: {folder} already exists and isn't empty: choose another name, "
                                       "or another folder with --dir\n")

    def test_paths_a_quoted_name_and_missing_node(self):
        conf = os.path.join(self.tmp, "my conf", "config.json")
        os.makedirs(os.path.dirname(conf))
        with open(conf, "w") as f:
            json.dump({"apps": [{"name": "Other", "slug": "other", "port": 24000}]}, f)
        os.remove(os.path.join(self.bin, "node"))
        parent = os.path.join(self.tmp, "my apps")
        got = self.new("Bob's", "$5", "List", "--dir", parent, "--port", "24000", "--config", conf)
        self.assertEqual(got.returncode, 0, got.stderr)
        folder = os.path.join(parent, "bob-s-5-list")
        lines = got.stdout.splitlines()
        self.assertEqual(lines[0], "Note: port 24000 is in use already, by a published app or something on this computer.")
        self.assertEqual(lines[1], f"Created Bob's $5 List in {folder}, on port 24000.")
        self.assertIn(f"  cd \"{folder}\"", lines)
        self.assertIn(f"  zantrobel publish --config \"{conf}\" --port 24000 --name 'Bob'\\''s $5 List' "
                      f"--run 'npm start' --dir \"{folder}\"", lines)
        self.assertIn(f"  zantrobel check --config \"{conf}\" bob-s-5-list", lines)
        self.assertEqual(lines[-2], "Node isn't on your PATH: the app needs Node 22.13 or later, from "
                                    "https://nodejs.org/en/download or your package manager.")
        self.assertTrue(os.path.isfile(os.path.join(folder, "server.js")))

        # A port of a configured app is passed over when `new` chooses.
        got = self.new("Other", "--config", conf)
        self.assertEqual(got.returncode, 0, got.stderr)
        self.assertNotIn("on port 24000", got.stdout)

    def test_node_versions(self):
        cases = [
            ("echo v22.12.0", "22.12.0"),
            ("echo v18.20.4", "18.20.4"),
            ("echo v22.13.0", None),
            ("echo 22.13", None),
            ("echo not a version", None),
            ("echo v21.0.0 >&2; exit 1", None),
        ]
        for n, (body, old) in enumerate(cases):
            with self.subTest(body):
                self.stub_node(body)
                got = self.new(f"App {n}")
                folder = os.path.join(self.work, f"app-{n}")
                if old:
                    self.assertEqual(got.returncode, 1)
                    self.assertEqual(got.stderr, f"zantrobel: Node {old} is too old: the starter needs Node 22.13 or "
                                                 "later, from https://nodejs.org/en/download (a distribution's own "
                                                 "package may be older)\n")
                    self.assertFalse(os.path.exists(folder))
                else:
                    self.assertEqual(got.returncode, 0, got.stderr)
                    self.assertTrue(os.path.isdir(folder))

    def test_a_node_that_hangs_counts_as_unreadable(self):
        # The version probe gives up after its 10 s.
        self.stub_node("exec sleep 60")
        got = self.new("Patient", timeout=40)
        self.assertEqual(got.returncode, 0, got.stderr)
        self.assertTrue(os.path.isdir(os.path.join(self.work, "patient")))

    def test_refusals_write_nothing(self):
        os.mkdir(os.path.join(self.work, "existing"))
        usage = 'zantrobel: usage: zantrobel new "<App Name>" [--dir <parent>] [--port <n>]\n'
        cases = [
            ((), usage, 1),
            (("--port", "20001"), usage, 1),
            (("!!!",), 'zantrobel: "!!!" has no letters a to z or digits to make its hostname from; name it with some\n', 1),
            (("Ελληνικά",), 'zantrobel: "Ελληνικά" has no letters a to z or digits to make its hostname from; '
                           'name it with some\n', 1),
            (("Tab\there",), "zantrobel: the app name can't contain control characters\n", 1),
            (("Bell\x7f",), "zantrobel: the app name can't contain control characters\n", 1),
            (("C1\u0085x",), "zantrobel: the app name can't contain control characters\n", 1),
            (("Big", "--port", "70000"), "zantrobel: port 70000 is out of range\n", 1),
            # A flag between the name's words makes the second word a stray argument.
            (("Shopping", "--port", "20001", "List"),
             'zantrobel: unexpected argument "List": put a value with spaces in quotes, such as --name "Brand New" '
             "or --run 'npm start'\n", 1),
            # A name split by a separate flag value.
            (("--dir", "My", "Apps", "Shopping"),
             'zantrobel: unexpected argument "Apps" after --dir "My": give the name first: zantrobel new '
             '"<App Name>" --dir <parent>, and put a value with spaces in quotes, such as --dir "My Apps"\n', 1),
            (("--dir", "nowhere", "Shopping"),
             'zantrobel: unexpected argument "Shopping" after --dir "nowhere": give the name first: zantrobel new '
             '"<App Name>" --dir <parent>, and put a value with spaces in quotes, such as --dir "nowhere Shopping"\n', 1),
            (("--dir", "existing", "Two", "Words"),
             'zantrobel: unexpected argument "Two" after --dir "existing": give the name first: zantrobel new '
             '"<App Name>" --dir <parent>, and put a value with spaces in quotes, such as --dir "existing Two"\n', 1),
            (("--nope",), None, 2),
        ]
        for args, err, status in cases:
            with self.subTest(args):
                got = self.new(*args)
                self.assertEqual(got.returncode, status, got.stderr)
                if err is not None:
                    self.assertEqual(got.stderr, err)
                self.assertEqual(got.stdout, "")
                self.assertEqual(sorted(os.listdir(self.work)), ["existing"])
                self.assertEqual(os.listdir(os.path.join(self.work, "existing")), [])

    def test_a_name_after_a_dir_value_that_works(self):
        os.mkdir(os.path.join(self.work, "apps"))
        cases = [
            # The value is a folder and the one name word follows it.
            (("--dir", "apps", "Shopping"), "apps/shopping"),
            # One name word with a space: the folder is created with its parents.
            (("--dir", "new/place", "Shopping List"), "new/place/shopping-list"),
            (("Two", "Words", "--port", "20002"), "two-words"),
            # A "~" that no shell expanded is the home folder.
            (("Tilde", "--dir", "~/src"), os.path.join(self.home, "src", "tilde")),
        ]
        for args, where in cases:
            with self.subTest(args):
                got = self.new(*args)
                self.assertEqual(got.returncode, 0, got.stderr)
                folder = os.path.join(self.work, where)
                self.assertTrue(os.path.isfile(os.path.join(folder, "server.js")))
                self.assertIn(f" in {folder}, on port ", got.stdout)


if __name__ == "__main__":
    unittest.main()
