"""Shared pieces of the end-to-end tests: the executable under test and scratch folders."""

import json
import os
import re
import shutil
import signal
import socket
import stat
import subprocess
import tempfile
import time
import unittest

EXE = os.environ.get("ZANTROBEL") or os.path.join(os.path.dirname(__file__), "../../build/connector/zantrobel")
GOLDEN = os.path.join(os.path.dirname(__file__), "golden")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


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


# --- The daemon (`zantrobel run`) as a subprocess, and its control socket. ---

LOG_PREFIX = re.compile(r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ")


def exchange(sock_path, data, half_close=False, timeout=5.0):
    """Sends raw bytes on one connection and returns everything read until the daemon closes it."""
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        s.settimeout(timeout)
        s.connect(sock_path)
        s.sendall(data)
        if half_close:
            s.shutdown(socket.SHUT_WR)
        got = b""
        deadline = time.monotonic() + timeout
        while True:
            s.settimeout(max(0.01, deadline - time.monotonic()))
            try:
                chunk = s.recv(65536)
            except socket.timeout:
                raise TimeoutError(f"the daemon didn't close the connection within {timeout}s; read {got!r}")
            if not chunk:
                return got
            got += chunk
    finally:
        s.close()


class Daemon:
    """One `zantrobel run` process; its log is standard error, or the --log file when one is given."""

    def __init__(self, test, state, args, env, log_file=None, preexec_fn=None):
        self.test = test
        self.state = state
        self.sock = os.path.join(state, "zantrobel.sock")
        self.log_file = log_file
        fd, self.err_path = tempfile.mkstemp(prefix="stderr-", dir=test.tmp)
        os.close(fd)
        self.out_path = self.err_path.replace("stderr-", "stdout-")
        with open(self.err_path, "wb") as err, open(self.out_path, "wb") as out:
            self.proc = subprocess.Popen([EXE, "run", *args], stdin=subprocess.DEVNULL, stdout=out,
                                         stderr=err, env=env, preexec_fn=preexec_fn)
        self.pid = self.proc.pid

    def stderr(self):
        with open(self.err_path, errors="replace") as f:
            return f.read()

    def stdout(self):
        with open(self.out_path, errors="replace") as f:
            return f.read()

    def log(self):
        if self.log_file is None:
            return self.stderr()
        try:
            with open(self.log_file, errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def messages(self):
        """The log's lines without their date and time (lines without that prefix are kept whole)."""
        return [LOG_PREFIX.sub("", line, count=1) for line in self.log().splitlines()]

    def describe(self):
        text = f"daemon pid {self.pid}, exit {self.proc.poll()}\n--- log ---\n{self.log()}"
        if self.log_file is not None:
            text += f"--- stderr ---\n{self.stderr()}"
        return text

    def count(self, message, prefix=False):
        return sum(1 for m in self.messages() if (m.startswith(message) if prefix else m == message))

    def wait_log(self, message, times=1, prefix=False, timeout=5.0):
        """Waits until the log holds `message` (a whole line, or its start with prefix) at least `times` times."""
        deadline = time.monotonic() + timeout
        while self.count(message, prefix) < times:
            if time.monotonic() > deadline:
                self.test.fail(f"no {times}x log line {message!r} within {timeout}s\n{self.describe()}")
            time.sleep(0.02)

    def wait_ready(self, timeout=20.0):
        """Waits for the socket to take connections and for the start-up line (a sanitized build
        on a machine busy with parallel tests can take seconds to get there)."""
        deadline = time.monotonic() + timeout
        while True:
            if self.proc.poll() is not None:
                self.test.fail(f"the daemon ended before it was ready\n{self.describe()}")
            try:
                if stat.S_ISSOCK(os.lstat(self.sock).st_mode):
                    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
                        s.connect(self.sock)
                    if any(m.startswith("Zantrobel connector starting ") for m in self.messages()):
                        return
            except OSError:
                pass
            if time.monotonic() > deadline:
                self.test.fail(f"the daemon wasn't ready within {timeout}s\n{self.describe()}")
            time.sleep(0.02)

    def raw(self, data, half_close=False, timeout=5.0):
        try:
            return exchange(self.sock, data, half_close, timeout)
        except (OSError, TimeoutError) as e:
            self.test.fail(f"control exchange of {data!r} failed: {e}\n{self.describe()}")

    def call(self, request, timeout=5.0):
        """One JSON request; returns the decoded reply after checking it is one line of JSON."""
        got = self.raw(json.dumps(request).encode() + b"\n", timeout=timeout)
        self.test.assertTrue(got.endswith(b"\n") and got.count(b"\n") == 1,
                             f"reply to {request} isn't one line: {got!r}\n{self.describe()}")
        return json.loads(got)

    def send(self, sig):
        os.kill(self.pid, sig)

    def wait_exit(self, timeout=10.0):
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.test.fail(f"the daemon didn't end within {timeout}s\n{self.describe()}")

    def stop(self, sig=signal.SIGTERM, timeout=10.0):
        self.send(sig)
        return self.wait_exit(timeout)

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()


class DaemonTest(ScratchTest):
    """A scratch test that starts daemons and kills whatever is left of them at its end."""

    def start_daemon(self, *args, state=None, env=None, log_file=None, ready=True, preexec_fn=None):
        """preexec_fn runs in the daemon's process before it starts (to set its limits, say)."""
        state = state or self.state
        argv = ["--config", self.config, "--state", state, *args]
        if log_file is not None:
            argv += ["--log", log_file]
        d = Daemon(self, state, argv, env or self.env(), log_file, preexec_fn)
        self.addCleanup(d.kill)
        if ready:
            d.wait_ready()
        return d

    def write_config(self, text, name="config.json"):
        path = os.path.join(os.path.dirname(self.config), name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path + ".tmp", "w") as f:
            f.write(text if isinstance(text, str) else json.dumps(text))
        os.replace(path + ".tmp", path)

    @staticmethod
    def kill_group(pgid):
        """Ends an app's process group, as a test's clean-up."""
        if pgid > 1:
            try:
                os.killpg(pgid, signal.SIGKILL)
            except ProcessLookupError:
                pass


LOOPCTL = os.environ.get("LOOPCTL") or os.path.join(os.path.dirname(__file__), "../../build/devnet/loopctl")


class Loopctl:
    """A development tailnet served by loopctl on a free loopback port, stopped at cleanup. It takes a
    block of loopback addresses of its own, so tailnets of tests running side by side never meet."""

    def __init__(self, test, state, *args):
        fd, self.err_path = tempfile.mkstemp(prefix="loopctl-", dir=test.tmp)
        with os.fdopen(fd, "wb") as err:
            self.proc = subprocess.Popen([LOOPCTL, "--state", state, "--listen", "127.0.0.1:0", *args],
                                         stdout=subprocess.PIPE, stderr=err, text=True)
        test.addCleanup(self.stop)
        line = self.proc.stdout.readline()
        if not line.startswith("listening on "):
            self.proc.wait(5)
            with open(self.err_path, errors="replace") as f:
                raise AssertionError(f"loopctl didn't start: {line!r}\n{f.read()}")
        self.address = line.split()[-1]
        self.url = "http://" + self.address

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

    def control(self, path, body=None, method="POST"):
        import json
        import urllib.request
        data = None if body is None and method == "GET" else json.dumps(body or {}).encode()
        req = urllib.request.Request(self.url + "/loopctl/" + path, data=data, method=method)
        with urllib.request.urlopen(req, timeout=5) as resp:
            return json.loads(resp.read() or b"{}")

    def requests(self):
        return self.control("requests", method="GET")["requests"]

    def addresses(self):
        """The tailnet's block: {"nodes": "127.77.N.0/24", "phones": "127.77.N+1.0/24"}."""
        return self.control("addresses", method="GET")

    def unknown_caller(self, n=200):
        """An address of the tailnet's phone range that no device has (phones are numbered from 1)."""
        return self.addresses()["phones"].rsplit(".", 1)[0] + f".{n}"


# --- A running process's resources, from /proc. ---

def proc_figures(pid):
    """Threads, open descriptors, memory mappings, and address space, resident size and its peak
    (VmSize, VmRSS, VmHWM, in KiB) of a running process."""
    figures = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            if key == "Threads":
                figures["threads"] = int(value)
            elif key in ("VmSize", "VmRSS", "VmHWM"):
                figures[key] = int(value.split()[0])
    figures["fds"] = len(os.listdir(f"/proc/{pid}/fd"))
    with open(f"/proc/{pid}/maps") as f:
        figures["maps"] = sum(1 for _ in f)
    return figures


def reset_peak_rss(pid):
    """Sets VmHWM back to the resident size of now, so that it gives the peak from here on."""
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")


def sanitized(pid):
    """Whether the process runs with AddressSanitizer's runtime, which keeps freed memory a while
    and makes every step slower."""
    with open(f"/proc/{pid}/maps") as f:
        return any("libasan" in line for line in f)
