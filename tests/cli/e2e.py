#!/usr/bin/python3
"""End-to-end tests: quorvel-cli bridge processes on test hosts in network
namespaces, talking over real sockets, writing real files.

Run: e2e.py [CLASS ...] | e2e.py --except CLASS ...   (environment: QUORVEL_CLI, QUORVEL_TESTNET, QUORVEL_HUB, QUORVEL_TEST_PEER; needs root)
Exits 77 (skipped) where network namespaces cannot be made.
"""
import os
import shutil
import subprocess
import sys
import types
import unittest

from endtoend import accounts, commandline, content, crowds, interruptions, offers, robustness
from endtoend.hosts import CLI, SKIP, TESTNET, EndToEnd

# Every case class of the modules, in their order: a new class runs without
# being listed here.
CASES = [value for module in (offers, crowds, content, interruptions, robustness, commandline, accounts)
         for value in vars(module).values()
         if isinstance(value, type) and issubclass(value, EndToEnd) and value is not EndToEnd]


def main():
    if os.geteuid() != 0 or not shutil.which("ip") or not CLI or not TESTNET:
        print("skipped: needs root, iproute2, QUORVEL_CLI and QUORVEL_TESTNET to build test hosts")
        return SKIP
    probe = subprocess.run(["ip", "netns", "add", "quorvel-probe-%d" % os.getpid()], capture_output=True)
    if probe.returncode != 0:
        print("skipped: network namespaces are not available here")
        return SKIP
    subprocess.run(["ip", "netns", "delete", "quorvel-probe-%d" % os.getpid()], capture_output=True)
    names = sys.argv[1:]
    loader = unittest.defaultTestLoader
    if names[:1] == ["--except"]:
        # Every class but the named ones, so that ctest can run those beside the rest.
        classes = [case for case in CASES if case.__name__ not in names[1:]]
        suite = unittest.TestSuite(loader.loadTestsFromTestCase(case) for case in classes)
    elif names:
        suite = loader.loadTestsFromNames(names, types.SimpleNamespace(**{case.__name__: case for case in CASES}))
    else:
        suite = unittest.TestSuite(loader.loadTestsFromTestCase(case) for case in CASES)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
