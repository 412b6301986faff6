"""A stand-in for systemd's user service "zantrobel": it runs STATE/bin/zantrobel
`run --service --config C --state S --log L` and, like Restart=always, starts it again a second
after each exit, whatever the status, noting every exit status. Each start runs the executable
the bin folder holds at that moment, so a swap or a rollback takes effect as with systemd."""

import os
import subprocess
import threading
import time


class Service:
    def __init__(self, state, config, log, env, restart_after=1.0):
        self.binary = os.path.join(state, "bin", "zantrobel")
        self.argv = [self.binary, "run", "--service", "--config", config, "--state", state, "--log", log]
        self.env = env
        self.restart_after = restart_after
        self.statuses = []  # exit statuses in order; a signal shows as its negative number
        self.starts = 0
        self.proc = None
        self._stop = threading.Event()
        self._lock = threading.Lock()
        self._changed = threading.Condition(self._lock)
        self._thread = threading.Thread(target=self._run, daemon=True)

    def start(self):
        self._thread.start()
        return self

    def _run(self):
        while not self._stop.is_set():
            with self._lock:
                if self._stop.is_set():
                    return
                self.proc = subprocess.Popen(self.argv, env=self.env, stdin=subprocess.DEVNULL,
                                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                self.starts += 1
                self._changed.notify_all()
            status = self.proc.wait()
            with self._lock:
                self.statuses.append(status)
                self._changed.notify_all()
            self._stop.wait(self.restart_after)

    def pid(self):
        with self._lock:
            return self.proc.pid if self.proc else None

    def wait_exits(self, n, timeout):
        """Waits until n exits have been noted; the statuses so far."""
        with self._lock:
            self._changed.wait_for(lambda: len(self.statuses) >= n, timeout)
            return list(self.statuses)

    def wait_starts(self, n, timeout):
        with self._lock:
            self._changed.wait_for(lambda: self.starts >= n, timeout)
            return self.starts

    def stop(self, timeout=15.0):
        """Stops restarting and ends the running process with SIGTERM (SIGKILL after timeout)."""
        self._stop.set()
        with self._lock:
            proc = self.proc
        if proc and proc.poll() is None:
            proc.terminate()
            try:
                proc.wait(timeout)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        self._thread.join(timeout)


def wait_for(check, timeout, step=0.1):
    """check() until it gives something true, up to timeout seconds; its last answer."""
    until = time.monotonic() + timeout
    while True:
        got = check()
        if got or time.monotonic() >= until:
            return got
        time.sleep(step)
