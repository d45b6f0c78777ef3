"""The main of a test that runs the program in network namespaces it makes:
it skips (status 77) where namespaces cannot be made, and otherwise runs the
module's test cases."""
import os
import shutil
import subprocess
import sys
import unittest

SKIP = 77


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
