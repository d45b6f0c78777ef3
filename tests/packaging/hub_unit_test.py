#!/usr/bin/python3
"""quorvel-hub.service as systemd reads it, and its ExecStart run for real
against the built server: as an unprivileged user (the unit's DynamicUser),
in the one folder the unit gives it (StateDirectory), with the options an
operator adds through QUORVEL_HUB_OPTIONS."""
import configparser
import os
import pathlib
import shlex
import shutil
import signal
import socket
import ssl
import subprocess
import tempfile
import unittest

UNIT = pathlib.Path(__file__).resolve().parents[2] / "packaging" / "quorvel-hub.service"
HUB = os.environ["QUORVEL_HUB"]
NOBODY = 65534


def read_unit():
    unit = configparser.ConfigParser(strict=False, interpolation=None)
    unit.optionxform = str
    unit.read(UNIT, encoding="utf-8")
    return unit


class HubUnit(unittest.TestCase):
    def setUp(self):
        self.folder = pathlib.Path(tempfile.mkdtemp())
        self.addCleanup(shutil.rmtree, self.folder, ignore_errors=True)

    def test_systemd_accepts_the_unit(self):
        if not shutil.which("systemd-analyze"):
            self.skipTest("systemd-analyze is not installed")
        # verify wants the program where ExecStart says; the built one stands in.
        copy = self.folder / "quorvel-hub.service"
        copy.write_text(UNIT.read_text().replace("/usr/bin/quorvel-hub", HUB))
        check = subprocess.run(["systemd-analyze", "verify", "--man=no", str(copy)], capture_output=True, text=True)
        self.assertEqual(check.returncode, 0, check.stderr)

    def test_exec_start_runs_the_server_in_its_state_directory_as_its_own_user(self):
        service = read_unit()["Service"]
        self.assertEqual(service["DynamicUser"], "yes")
        state = "/var/lib/" + service["StateDirectory"]
        command = shlex.split(service["ExecStart"])
        self.assertEqual(command[0], "/usr/bin/quorvel-hub")
        self.assertIn(["--data", state], [command[i:i + 2] for i in range(len(command))])

        data = self.folder / "state"
        data.mkdir(mode=0o700)
        options = ["--listen", "127.0.0.1:0"]
        argv = [HUB]
        for word in command[1:]:
            argv += options if word == "$QUORVEL_HUB_OPTIONS" else [str(data) if word == state else word]
        prefix = []
        if os.geteuid() == 0:
            os.chown(data, NOBODY, NOBODY)
            self.folder.chmod(0o755)
            prefix = ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups"]
        server = subprocess.Popen(prefix + argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            url = server.stdout.readline().strip()
            if not url.startswith("url: https://127.0.0.1:"):
                server.kill()
                self.fail(f"the unit's command did not start the server: {url} {server.communicate()[1]}")
            self.assertTrue(server.stdout.readline().startswith("fingerprint: "))
            port = int(url.rsplit(":", 1)[1].rstrip("/"))
            context = ssl.create_default_context()
            context.check_hostname, context.verify_mode = False, ssl.CERT_NONE
            with context.wrap_socket(socket.create_connection(("127.0.0.1", port), timeout=10)) as tls:
                tls.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
                self.assertTrue(tls.recv(64).startswith(b"HTTP/1.1 "))
            self.assertTrue((data / "hub.sqlite3").exists())
            if prefix:
                self.assertEqual({p.stat().st_uid for p in data.iterdir()}, {NOBODY})
        finally:
            if server.returncode is None:
                server.send_signal(signal.SIGTERM)
                server.communicate(timeout=20)
        self.assertEqual(server.returncode, 0)


if __name__ == "__main__":
    unittest.main()
