"""Own devices signed in to one account on a hub of their own."""
import json
import os
import subprocess

from endtoend.hosts import HUB, sh, BridgeError, EndToEnd


class OwnDevices(EndToEnd):
    """Two computers signed in to one account on a hub of their own, on a third host."""

    def setUp(self):
        super().setUp()
        address = self.start_hub(self.net.hosts[2][1])
        self.hub_url = self.hub.stdout.readline().strip().removeprefix("url: ")
        fingerprint = self.hub.stdout.readline().strip().removeprefix("fingerprint: ")
        self.assertEqual(self.hub_url, "https://%s:8443" % address)
        # Each computer is pointed at the hub the way a user does it: a
        # hub.json of its own in its config folder.
        for name in ("alice", "bob"):
            folder = os.path.join(self.root, name, "config", "Quorvel")
            os.makedirs(folder)
            with open(os.path.join(folder, "hub.json"), "w") as f:
                json.dump({"url": self.hub_url, "fingerprint": fingerprint}, f)

    def invite(self):
        return sh(HUB, "invite", "--data", self.hub_data).strip()

    def test_own_devices_are_trusted_until_one_signs_out(self):
        a, b = self.pair()
        self.assertEqual(a.state()["hubURL"], self.hub_url)
        a.call("account.register", login="Anna@Example.org ", password="Пароль-1", invite=self.invite())
        self.assertEqual(a.state()["account"], "anna@example.org")
        b.call("account.login", login="anna@example.org", password="Пароль-1")
        b.wait(lambda s: s["accountDevices"] == 1, "bob to list alice as the account's")
        # Alice learns of Bob at her next sync; signing in again syncs at once.
        a.call("account.login", login="anna@example.org", password="Пароль-1")
        a.wait(lambda s: s["accountDevices"] == 1, "alice to list bob as the account's")
        self.assertTrue(b.peer(a)["trusted"])

        a.add(self.file("note.txt", 1000))
        job = self.send(a, b)
        self.assertEqual(a.history(job)["status"], "done")
        self.assertIn("note.txt", os.listdir(b.downloads))

        b.call("account.logout")
        self.assertEqual((b.state()["account"], b.state()["accountDevices"]), (None, 0))
        a.add(self.file("note.txt", 1000))
        job = self.send(a, b)
        b.call("answer", id=b.incoming()["id"], accept=False)
        self.assertEqual(a.history(job)["status"], "error")
        with self.assertRaises(BridgeError) as refused:
            b.call("account.login", login="anna@example.org", password="не тот")
        self.assertEqual(str(refused.exception), "Неверный логин или пароль")


class PastedHub(EndToEnd):
    """The account set up the way the account section offers it: one computer
    pastes the invitation line `quorvel-hub invite` prints and registers, the
    other pastes the address line `serve` prints and signs in."""

    def setUp(self):
        super().setUp()
        address = self.start_hub("0.0.0.0")
        lines = [self.hub.stdout.readline().strip() for _ in range(3)]
        self.fingerprint = lines[1].removeprefix("fingerprint: ")
        # Listening on every address, the hub names the one it is reached at.
        self.address_line = lines[2]
        self.assertEqual(self.address_line, "https://%s:8443 %s" % (address, self.fingerprint))

    def test_one_computer_registers_from_the_invitation_the_other_signs_in_from_the_address(self):
        made = subprocess.run([HUB, "invite", "--data", self.hub_data], capture_output=True, text=True, check=True)
        code = made.stdout.strip()
        invitation = made.stderr.strip().splitlines()[-1]
        self.assertEqual(invitation, "%s %s" % (self.address_line, code))
        a, b = self.pair()
        self.assertFalse(a.state()["hubReady"])

        self.assertEqual(a.call("account.connect", line="  " + invitation + "\n"), {"invite": code})
        state = a.state()
        self.assertEqual((state["hubReady"], state["hubOwn"]), (True, True))
        hub_file = os.path.join(a.home, "config", "Quorvel", "hub.json")
        self.assertEqual(os.stat(hub_file).st_mode & 0o777, 0o600)
        a.call("account.register", login="anna", password="Пароль-1", invite=code)
        self.assertEqual(a.state()["account"], "anna")

        with self.assertRaises(BridgeError) as refused:
            b.call("account.connect", line=code)
        self.assertIn("Нет адреса сервера", str(refused.exception))
        self.assertEqual(b.call("account.connect", line=self.address_line), {})
        b.call("account.login", login="anna", password="Пароль-1")
        b.wait(lambda s: s["accountDevices"] == 1, "bob to list alice as the account's")
        a.call("account.login", login="anna", password="Пароль-1")
        a.wait(lambda s: s["accountDevices"] == 1, "alice to list bob as the account's")
        self.assertTrue(b.peer(a)["trusted"])
        self.assertTrue(a.peer(b)["trusted"])

        b.call("account.disconnect")
        state = b.state()
        self.assertEqual((state["hubReady"], state["account"], state["accountDevices"]), (False, None, 0))
        self.assertFalse(os.path.exists(os.path.join(b.home, "config", "Quorvel", "hub.json")))
