"""`cmake --install` of the build under test: the connector alone lands in the prefix's bin/, and
none of the development or test tools (loopctl, test executables, GoogleTest) come along."""

import os
import subprocess
import unittest

from harness import EXE, ScratchTest

HERE = os.path.dirname(os.path.abspath(__file__))
BUILD = os.environ.get("ZANTROBEL_BUILD") or os.path.join(HERE, "../../build")
CMAKE = os.environ.get("CMAKE") or "cmake"


class Install(ScratchTest):
    def test_installs_zantrobel_alone_and_it_runs(self):
        prefix = os.path.join(self.tmp, "prefix")
        proc = subprocess.run([CMAKE, "--install", BUILD, "--prefix", prefix], capture_output=True, text=True,
                              timeout=120)
        self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)

        found = sorted(os.path.relpath(os.path.join(folder, name), prefix)
                       for folder, _, files in os.walk(prefix) for name in files)
        self.assertEqual(found, ["bin/zantrobel"])

        installed = os.path.join(prefix, "bin", "zantrobel")
        got = subprocess.run([installed, "version"], capture_output=True, text=True, env=self.env(), timeout=30)
        built = self.run_cli("version")
        self.assertEqual(got.returncode, 0, got.stderr)
        self.assertRegex(got.stdout, r"^\S+\n$")
        self.assertEqual(got.stdout, built.out)


if __name__ == "__main__":
    unittest.main()
