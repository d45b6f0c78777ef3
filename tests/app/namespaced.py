"""What the tests that run the program in network namespaces of their own
share: a main that skips (status 77) where namespaces cannot be made, and a
wait for what the program shows."""
import os
import shutil
import subprocess
import sys
import time
import unittest

SKIP = 77


def until(check, what, timeout=30):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        found = check()
        if found:
            return found
        time.sleep(0.05)
    raise AssertionError("timed out waiting for " + what)


def main():
    if os.geteuid() != 0 or not shutil.which("ip"):
        print("skipped: network namespaces need root and iproute2", file=sys.stderr)
        return SKIP
    probe = "quorvel-probe-%d" % os.getpid()
    if subprocess.run(["ip", "netns", "add", probe], capture_output=True).returncode != 0:
        print("skipped: cannot create a network namespace here", file=sys.stderr)
        return SKIP
    subprocess.run(["ip", "netns", "delete", probe], capture_output=True)
    program = unittest.main(argv=[sys.argv[0]], exit=False)
    return 0 if program.result.wasSuccessful() else 1
