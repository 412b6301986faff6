"""Shared pieces of the end-to-end tests: the executable under test and scratch folders."""

import os
import shutil
import subprocess
import tempfile
import unittest

EXE = os.environ.get("ZANTROBEL") or os.path.join(os.path.dirname(__file__), "../../build/connector/zantrobel")
GOLDEN = os.path.join(os.path.dirname(__file__), "golden")


class Result:
    def __init__(self, proc):
        self.status = proc.returncode
        self.out = proc.stdout
        self.err = proc.stderr


class ScratchTest(unittest.TestCase):
    """Each test gets its own home, configuration and state folders under a short /tmp path."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="zt-", dir="/tmp")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.home = os.path.join(self.tmp, "home")
        os.mkdir(self.home)
        self.config = os.path.join(self.tmp, "conf", "config.json")
        self.state = os.path.join(self.tmp, "state")

    def env(self, **extra):
        env = {k: v for k, v in os.environ.items() if not k.startswith("XDG_") and not k.startswith("ZANTROBEL")}
        env["HOME"] = self.home
        env.update(extra)
        return env

    def run_cli(self, *args, stdin=None, env=None, timeout=30):
        proc = subprocess.run([EXE, *args], input=stdin, capture_output=True, text=True,
                              env=env or self.env(), timeout=timeout)
        return Result(proc)

    def golden(self, name):
        with open(os.path.join(GOLDEN, name)) as f:
            return f.read()
