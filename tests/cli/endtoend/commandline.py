"""quorvel-cli send and receive as a user types them in a terminal."""
import fcntl
import os
import re
import subprocess
import struct
import termios
import threading
import time

from endtoend.hosts import CLI, home_env, on_host, Net, EndToEnd


class CommandLine(EndToEnd):
    """quorvel-cli send as a user types it in a terminal on a test host."""

    def cli_env(self):
        return home_env(os.path.join(self.root, "cli"), "cli")

    def cli(self, host, *args, timeout=120):
        return subprocess.run(["ip", "netns", "exec", self.net.hosts[host][0], CLI, *args], env=self.cli_env(),
                              capture_output=True, text=True, timeout=timeout)

    def cli_send(self, host, target, *paths, wait=10):
        return self.cli(host, "send", "--wait", str(wait), target, *paths)

    def test_wrong_usage_fails_at_once_with_status_2(self):
        path = self.file("a.txt", 10)
        cases = [
            (["send", "--wait", "abc", "10.77.0.9", path], "--wait"),
            (["send", "--wait"], "--wait"),
            (["send", "300.1.1.1", path], "неверный адрес"),
            (["send", "10.77.0.2:70000", path], "неверный порт"),
            (["send", "10.77.0.2:5.6", path], "неверный порт"),
            (["send", "10.77.0.2", os.path.join(self.root, "нет-такого.txt")], "нет такого файла"),
            (["send", "10.77.0.2"], "хотя бы один файл"),
            (["peers", "лишнее"], "лишний аргумент"),
            (["отправь"], "неизвестная команда"),
        ]
        for args, said in cases:
            started = time.monotonic()
            result = self.cli(0, *args, timeout=30)
            self.assertEqual(result.returncode, 2, (args, result.stderr))
            self.assertIn(said, result.stderr, args)
            self.assertLess(time.monotonic() - started, 5, args)

    def test_a_typed_address_nobody_answers_at_is_not_found_within_the_wait(self):
        path = self.file("a.txt", 10)
        nobody = self.net.hosts[1][1].rsplit(".", 1)[0] + ".250"
        for target in (nobody, "%s:9" % self.net.hosts[1][1]):  # no host there; a host with nothing listening
            started = time.monotonic()
            result = self.cli_send(0, target, path, wait=2)
            self.assertEqual(result.returncode, 1, (target, result.stderr))
            self.assertTrue(result.stderr.endswith("Устройство «%s» не найдено\n" % target), result.stderr)
            self.assertLess(time.monotonic() - started, 8, target)

    def test_peers_with_nobody_around_says_so(self):
        lone = Net(1)
        try:
            result = subprocess.run(["ip", "netns", "exec", lone.hosts[0][0], CLI, "peers", "--wait", "1"],
                                    env=self.cli_env(), capture_output=True, text=True, timeout=30)
        finally:
            lone.down()
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout, "")
        self.assertIn("Рядом никого не нашли", result.stderr)

    def test_without_a_terminal_the_code_is_printed_and_the_outcome_has_its_status(self):
        bob = self.node(1, "bob")
        path = self.file("отчёт.pdf", 5000)
        sending = on_host(self.net.hosts[0], CLI, "send", bob.address, path,
                          env=self.cli_env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        offer = bob.incoming()
        # The user compares the codes before answering: the sender shows it while it waits.
        said = []
        for line in sending.stderr:
            said.append(line)
            if line.startswith("Код проверки"):
                break
        self.assertEqual(said[-1], "Код проверки: %s\n" % offer["code"])
        bob.call("answer", id=offer["id"], accept=True)
        out, err = sending.communicate(timeout=60)
        self.assertEqual(sending.returncode, 0, err)
        self.assertEqual(out, "Отправлено: 1 файл, 4,9 КБ\n")

        sending = on_host(self.net.hosts[0], CLI, "send", bob.address, path, path,
                          env=self.cli_env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        bob.call("answer", id=bob.incoming()["id"], accept=False)
        out, err = sending.communicate(timeout=60)
        self.assertEqual(sending.returncode, 1, err)
        self.assertTrue(err.endswith("Получатель отклонил\n"), err)

    def test_a_quiet_receiver_shows_at_once_and_ctrl_c_cancels_on_both_sides(self):
        bob = self.node(1, "bob")
        bob.call("set", key="acceptAll", value=True)
        self.slow_link(0, "20mbit")
        path = self.file("big.bin", 40_000_000)
        # On a terminal, as a user runs it: the progress line must be gone after Ctrl+C.
        sending, _, shown, reader = self.send_on_terminal(bob, path)
        bob.wait(lambda s: any(t["done"] > 1_000_000 for t in s["transfers"]), "bytes flowing")
        # The receiver stops answering: within seconds the sender says so and its speed goes.
        os.kill(bob.process.pid, 19)
        try:
            # The kernel's buffers take a few seconds more of bytes; then the
            # link is quiet and the sender says so within seconds.
            deadline = time.monotonic() + 15
            while time.monotonic() < deadline and "Устройство не отвечает".encode() not in b"".join(shown):
                time.sleep(0.1)
            screen = b"".join(shown).decode(errors="replace")
            self.assertIn("Устройство не отвечает…", screen)
            last = screen.rsplit("\r", 1)[-1]
            self.assertNotIn("/с", last, "no speed once the link went quiet")
        finally:
            os.kill(bob.process.pid, 18)
        bob.wait(lambda s: any(t["speed"] > 0 for t in s["transfers"]), "bytes flowing again")
        sending.send_signal(2)
        try:
            self.assertEqual(sending.wait(timeout=15), 130)
        finally:
            sending.kill()
        reader.join(timeout=5)
        screen = b"".join(shown).decode(errors="replace")
        self.assertTrue(screen.endswith("\r\x1b[KОтменено\r\n"), repr(screen[-200:]))
        incoming = bob.wait(lambda s: s["history"] or None, "the receiver's history")[0]
        self.assertEqual((incoming["status"], incoming["error"]), ("cancelled", "Отменено отправителем"))

    def receiver(self, host):
        """quorvel-cli receive --yes on a test host, and the id it prints."""
        receiving = on_host(self.net.hosts[host], CLI, "receive", "--yes", env=self.cli_env(),
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.addCleanup(receiving.kill)
        first = receiving.stdout.readline()
        found = re.search(r"\(([^()\s]+)\), порт", first)
        self.assertTrue(found, first)
        return receiving, found.group(1)

    def test_ctrl_c_of_a_receiver_reaches_the_sender_as_a_cancel(self):
        alice = self.node(0, "alice")
        self.slow_link(0, "20mbit")
        for presses in (1, 2):
            receiving, bob = self.receiver(1)
            alice.wait(lambda s: any(p["id"] == bob for p in s["peers"]), "the receiver")
            alice.add(self.file("big%d.bin" % presses, 40_000_000))
            alice.call("send", peer=bob)
            job = alice.wait(lambda s: next((t["id"] for t in s["transfers"] if t["done"] > 1_000_000), None),
                             "bytes flowing")
            pressed = time.monotonic()
            receiving.send_signal(2)
            ended = alice.history(job, timeout=40)
            # Told, not taken for a lost link that is retried for a quarter
            # of a minute.
            self.assertEqual((ended["status"], ended["error"]), ("error", "Получатель отменил приём"), presses)
            self.assertLess(time.monotonic() - pressed, 6, presses)
            if presses == 2:
                # Told on the open link: the receiver's grace is still running.
                receiving.send_signal(2)
                again = time.monotonic()
                self.assertEqual(receiving.wait(timeout=10), 130)
                self.assertLess(time.monotonic() - again, 1.2, "a second Ctrl+C leaves at once")
            self.assertEqual(receiving.wait(timeout=10), 130)
            out, err = receiving.communicate()
            self.assertTrue(err.endswith("Приём отменён\n"), err)
            self.assertNotIn("big", out, "nothing saved")

    def test_the_progress_line_fits_the_terminal_and_follows_a_resize(self):
        bob = self.node(1, "bob")
        bob.call("set", key="acceptAll", value=True)
        self.slow_link(0, "20mbit")
        path = self.file("отчёт-за-третий-квартал-со-всеми-приложениями.bin", 12_000_000)
        sending, leader, shown, reader = self.send_on_terminal(bob, path, columns=80)
        try:
            bob.wait(lambda s: any(t["done"] > 1_000_000 for t in s["transfers"]), "bytes flowing")
            resized_at = len(b"".join(shown))
            fcntl.ioctl(leader, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 40, 0, 0))
            sending.send_signal(28)  # SIGWINCH: the program is not the terminal's session here
            self.assertEqual(sending.wait(timeout=60), 0)
        finally:
            sending.kill()
        reader.join(timeout=5)
        screen = b"".join(shown).decode(errors="replace")
        before = screen[:resized_at].split("\r\x1b[K")
        after = b"".join(shown)[resized_at:].decode(errors="replace").split("\r\x1b[K")
        drawn = [line for line in before + after if "%" in line]
        self.assertGreater(len(drawn), 3, repr(screen[-300:]))
        for line in drawn:
            self.assertNotIn("\n", line.rstrip("\r\n"), "one line, redrawn in place")
        self.assertTrue(all(len(line) <= 79 for line in before if "%" in line), before)
        narrow = [line for line in after if "%" in line]
        # A line may still be drawn at the old width between the resize and
        # the program handling its signal; from the first narrow one on, all fit.
        while narrow and len(narrow[0].rstrip("\r\n")) > 39 and len(narrow[0]) <= 79:
            narrow.pop(0)
        self.assertTrue(narrow, "redrawn after the resize")
        self.assertTrue(all(len(line.rstrip("\r\n")) <= 39 for line in narrow), narrow)
        self.assertIn("…", narrow[0])

    def send_on_terminal(self, receiver, path, columns=None):
        """quorvel-cli send of `path` on a terminal of test host 0 (`columns`
        wide if given): the process, the terminal's own end, the list of what
        it shows, growing as a thread reads it, and that thread."""
        leader, follower = os.openpty()
        if columns:
            fcntl.ioctl(follower, termios.TIOCSWINSZ, struct.pack("HHHH", 24, columns, 0, 0))
        sending = on_host(self.net.hosts[0], CLI, "send", receiver.address, path,
                          env=self.cli_env(), stdout=follower, stderr=follower, text=True)
        os.close(follower)
        shown = []
        reader = threading.Thread(target=lambda: shown.extend(iter(lambda: self.read_pty(leader), b"")), daemon=True)
        reader.start()
        return sending, leader, shown, reader

    @staticmethod
    def read_pty(fd):
        try:
            return os.read(fd, 65536)
        except OSError:
            return b""

    def test_typed_address_and_port_reach_that_device(self):
        # Two devices behind one address, told apart by their ports.
        bob, carol = self.node(1, "bob"), self.node(1, "carol")
        for node in (bob, carol):
            node.call("set", key="acceptAll", value=True)
        for node in (carol, bob):
            path = self.file("for-%s.txt" % os.path.basename(node.home), 1000)
            result = self.cli_send(0, "%s:%d" % (node.address, self.listening_port(node)), path)
            self.assertEqual(result.returncode, 0, result.stderr)
            node.wait(lambda s: s["history"], "the file")
            self.assertIn(os.path.basename(path), os.listdir(node.downloads))
        self.assertNotIn("for-carol.txt", os.listdir(bob.downloads))
        self.assertNotIn("for-bob.txt", os.listdir(carol.downloads))
