"""The test signer's signatures are what OpenSSH itself accepts, so the release fixtures the
other tests sign are well-formed SSHSIG signatures of both kinds of release key."""

import os
import subprocess
import tempfile
import unittest

import releasesign


class SignerTest(unittest.TestCase):
    def setUp(self):
        self.keys = os.environ.get("RELEASE_TEST_KEYS")
        if not self.keys:
            self.tmp = tempfile.TemporaryDirectory()
            self.keys = self.tmp.name
            releasesign.keygen(self.keys)

    def check(self, data, sig, namespace):
        with tempfile.NamedTemporaryFile("w", suffix=".sig") as f:
            f.write(sig)
            f.flush()
            return subprocess.run(
                ["ssh-keygen", "-Y", "check-novalidate", "-n", namespace, "-s", f.name],
                input=data,
                capture_output=True,
            )

    def test_openssh_accepts_both_kinds_and_refuses_a_changed_index(self):
        data = b'{"latest":"1.0.1","secure":"1.0.0","reinstallBelow":"1.0.0","serial":1}'
        with open(os.path.join(self.keys, "authorized_keys")) as f:
            lines = f.read().splitlines()
        self.assertEqual([l.split()[0] for l in lines], ["sk-ecdsa-sha2-nistp256@openssh.com", "ssh-ed25519"])
        for key, kind in (("ed25519", "ED25519"), ("sk.pem", "ECDSA-SK")):
            sig = releasesign.sign(os.path.join(self.keys, key), "zantrobel-latest", data)
            self.assertTrue(sig.startswith("-----BEGIN SSH SIGNATURE-----\n"), sig)
            ok = self.check(data, sig, "zantrobel-latest")
            self.assertEqual(ok.returncode, 0, ok.stderr)
            self.assertIn(b'Good "zantrobel-latest" signature with ' + kind.encode() + b" key", ok.stdout + ok.stderr)
            self.assertNotEqual(self.check(data + b" ", sig, "zantrobel-latest").returncode, 0)
            self.assertNotEqual(self.check(data, sig, "zantrobel-canary").returncode, 0)


if __name__ == "__main__":
    unittest.main()
