"""scripts/install-deps.sh and another package manager holding its lock: the script waits for it
within a bound, says so in one line, and never runs apt while the lock is held. apt-get, dpkg-query
and sudo are stand-ins on PATH that note their calls; the lock is a file of the test's own."""

import fcntl
import os
import subprocess
import tempfile
import time
import unittest
from pathlib import Path

SCRIPT = Path(__file__).resolve().parents[2] / "scripts" / "install-deps.sh"
DEADLINE = 60


class LockWaitTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        root = Path(self.dir.name)
        self.calls = root / "calls"
        self.lock = root / "lock-frontend"
        self.lock.touch()
        bin_dir = root / "bin"
        bin_dir.mkdir()
        stubs = {
            # Every package is missing, so apt would run.
            "dpkg-query": "exit 1",
            "apt-get": f'echo "apt-get $*" >> "{self.calls}"',
            "sudo": '"$@"',
        }
        for name, body in stubs.items():
            stub = bin_dir / name
            stub.write_text(f"#!/bin/sh\n{body}\n")
            stub.chmod(0o755)
        self.env = dict(os.environ, PATH=f"{bin_dir}:{os.environ['PATH']}", QUILL_PACKAGE_LOCKS=str(self.lock))

    def tearDown(self):
        self.dir.cleanup()

    def hold_lock(self):
        holder = open(self.lock, "w")
        fcntl.lockf(holder, fcntl.LOCK_EX)
        return holder

    def apt_calls(self):
        return self.calls.read_text().splitlines() if self.calls.exists() else []

    def test_waits_for_the_lock_then_installs(self):
        holder = self.hold_lock()
        script = subprocess.Popen(["bash", str(SCRIPT), "run"], env=dict(self.env, QUILL_PACKAGE_LOCK_WAIT="600"),
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            first = script.stdout.readline()
            self.assertIn("Waiting up to 600 s for another package manager", first)
            self.assertIn(f"process {os.getpid()}", first)
            self.assertEqual(self.apt_calls(), [], "apt ran while another held the lock")
        finally:
            holder.close()
        out, err = script.communicate(timeout=DEADLINE)
        self.assertEqual(script.returncode, 0, err)
        self.assertNotIn("Waiting", out, "the wait is said once")
        calls = self.apt_calls()
        self.assertEqual(len(calls), 2)
        self.assertTrue(calls[0].startswith("apt-get -o DPkg::Lock::Timeout=600 update"), calls[0])
        self.assertTrue(calls[1].startswith("apt-get -o DPkg::Lock::Timeout=600 install -y"), calls[1])

    def test_gives_up_after_the_bound(self):
        holder = self.hold_lock()
        try:
            started = time.monotonic()
            result = subprocess.run(["bash", str(SCRIPT), "run"], env=dict(self.env, QUILL_PACKAGE_LOCK_WAIT="0"),
                                    capture_output=True, text=True, timeout=DEADLINE)
        finally:
            holder.close()
        self.assertEqual(result.returncode, 1)
        self.assertIn(f"Another package manager (process {os.getpid()}) still holds its lock", result.stderr)
        self.assertEqual(self.apt_calls(), [])
        self.assertLess(time.monotonic() - started, DEADLINE)

    def test_no_lock_no_wait(self):
        result = subprocess.run(["bash", str(SCRIPT), "run"], env=self.env, capture_output=True, text=True,
                                timeout=DEADLINE)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertNotIn("Waiting", result.stdout)
        self.assertEqual(len(self.apt_calls()), 2)


if __name__ == "__main__":
    unittest.main()
