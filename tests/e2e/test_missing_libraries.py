"""A machine without libspng or libqrencode, which the connector loads when first used: each test
hides the library in a mount namespace of its own (unshare), and what needs it names the package
to install instead of passing a check, leaving half a starter or drawing nothing unexplained."""

import functools
import json
import os
import shutil
import struct
import subprocess
import unittest
import zlib

from harness import EXE, ScratchTest
from test_check import ScriptedApp
from test_share_commands import terminal_run
from test_sharing import SharedApps

LIBS = ("/usr/lib/x86_64-linux-gnu", "/lib/x86_64-linux-gnu")
UNSHARE = shutil.which("unshare")
MOUNT = shutil.which("mount")


def library(soname):
    return next((os.path.join(d, soname) for d in LIBS if os.path.exists(os.path.join(d, soname))), None)


def hiding(soname, argv):
    """argv run with the library of that name replaced by an empty file."""
    path = library(soname)
    return [UNSHARE, "-rm", "/bin/sh", "-c", f'{MOUNT} --bind /dev/null "$0" && exec "$@"', path, *argv]


@functools.cache
def cant_hide(soname):
    """Why the library can't be hidden here, or None."""
    if not UNSHARE or not MOUNT:
        return "unshare or mount isn't installed"
    if library(soname) is None:
        return f"{soname} isn't in {LIBS[0]}"
    probe = subprocess.run(hiding(soname, ["/bin/sh", "-c", f'test ! -s "{library(soname)}"']),
                           capture_output=True, text=True, timeout=30)
    if probe.returncode != 0:
        return f"an unprivileged mount namespace isn't permitted here: {probe.stderr.strip()}"
    return None


def grey_png(width, height):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    rows = b"".join(b"\x00" + b"\x80" * width for _ in range(height))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 0, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


# Then the loader's reason, with the path it tried.
SPNG_MISSING = "reading and writing PNG images needs libspng (Debian package libspng0), which can't be loaded: "


class WithoutLibspng(ScratchTest):
    def setUp(self):
        why = cant_hide("libspng.so.0")
        if why:
            self.skipTest(why)
        super().setUp()

    def run_hiding(self, *args, cwd=None, path=None):
        env = self.env() if path is None else self.env(PATH=path)
        return subprocess.run(hiding("libspng.so.0", [EXE, *args]), capture_output=True, text=True, env=env,
                              cwd=cwd, timeout=120)

    def test_check_warns_of_a_png_icon_it_cant_measure(self):
        # 120 px: too small, so an icon waved through unmeasured would hide a real problem.
        app = ScriptedApp(self, {
            "/": (200, {"Content-Type": "text/html"},
                  '<!doctype html><head><link rel="manifest" href="/manifest.webmanifest"></head>'),
            "/manifest.webmanifest": (200, {"Content-Type": "application/manifest+json"},
                                      json.dumps({"icons": [{"src": "/icon.png", "type": "image/png"}]})),
            "/icon.png": (200, {"Content-Type": "image/png"}, grey_png(120, 120)),
        })
        os.makedirs(os.path.dirname(self.config), exist_ok=True)
        with open(self.config, "w") as f:
            json.dump({"apps": [{"name": "Blog", "slug": "blog", "port": app.port}]}, f)
        r = self.run_hiding("check", "blog", "--config", self.config, "--state", self.state)
        self.assertEqual(r.stderr, "")
        out = r.stdout.splitlines()
        icon = [i for i, line in enumerate(out) if line.split()[1:3] == ["blog", "icon:"]]
        self.assertEqual(len(icon), 1, r.stdout)
        line, fix = out[icon[0]], out[icon[0] + 1]
        self.assertTrue(line.startswith("WARN  blog icon: the icon /icon.png is a PNG whose size can't be "
                                        "measured: " + SPNG_MISSING), line)
        self.assertIn("libspng.so.0", line)
        self.assertEqual(fix, "      fix (you, not an agent): Install libspng0 with `sudo apt install libspng0`, then check "
                              "again.")
        self.assertEqual(r.returncode, 1, r.stdout)

    def test_new_writes_nothing(self):
        # A node recent enough on PATH, so that only the library stands in the way.
        bin = os.path.join(self.tmp, "bin")
        os.mkdir(bin)
        with open(os.path.join(bin, "node"), "w") as f:
            f.write("#!/bin/sh\necho v22.13.0\n")
        os.chmod(os.path.join(bin, "node"), 0o755)
        work = os.path.join(self.tmp, "work")
        os.mkdir(work)
        got = self.run_hiding("new", "Test App", "--port", "20001", cwd=work, path=bin)
        self.assertEqual((got.returncode, got.stdout), (1, ""), got.stderr)
        self.assertTrue(got.stderr.startswith("zantrobel: " + SPNG_MISSING), got.stderr)
        self.assertTrue(got.stderr.endswith("; install it with `sudo apt install libspng0`\n"), got.stderr)
        self.assertEqual(os.listdir(work), [])
        # With the library there, the same command writes the starter.
        got = subprocess.run([EXE, "new", "Test App", "--port", "20001"], capture_output=True, text=True,
                             env=self.env(PATH=bin), cwd=work, timeout=30)
        self.assertEqual(got.returncode, 0, got.stderr)
        self.assertEqual(os.listdir(work), ["test-app"])
        for icon in ("icon-512.png", "apple-touch-icon.png"):
            self.assertTrue(os.path.isfile(os.path.join(work, "test-app", "public", icon)), icon)


class WithoutLibqrencode(SharedApps):
    def setUp(self):
        why = cant_hide("libqrencode.so.4")
        if why:
            self.skipTest(why)
        super().setUp()

    def test_share_gives_the_link_and_says_why_theres_no_code(self):
        status, out, err = terminal_run(
            hiding("libqrencode.so.4", [EXE, "share", "quiz", "--to", "Bob", "--config", self.config,
                                        "--state", self.state]), self.env(TZ="UTC"))
        self.assertEqual((status, err), (0, ""), out)
        lines = out.splitlines()
        scan = lines.index("Scan with the phone's camera:")
        self.assertTrue(lines[scan + 1].startswith(
            "(no QR code: drawing a QR code needs libqrencode (Debian package libqrencode4), which can't be loaded: "),
            lines[scan + 1])
        self.assertIn("libqrencode.so.4", lines[scan + 1])
        self.assertTrue(lines[scan + 1].endswith(")"), lines[scan + 1])
        self.assertEqual(lines[scan + 3], "Link (it's a credential until it's used, so send it privately):")
        self.assertTrue(lines[scan + 4].startswith("  https://zantrobel.com/join#"), lines[scan + 4])


if __name__ == "__main__":
    unittest.main()
