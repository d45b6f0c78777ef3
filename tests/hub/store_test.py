#!/usr/bin/python3
"""quorvel-hub's store as its operator meets it: the data folder, sign-in limits
per client address, logins as the client writes them, the operator's commands,
backup and restore, and a store written by the first hub. SQLite in a temporary
folder; the real program over HTTPS.

Run: store_test.py   (environment: QUORVEL_HUB, the program)
"""
import hashlib
import os
import shutil
import sqlite3
import subprocess
import tempfile
import threading
import unittest

import harness
from harness import HUB, Client, Hub, new_login, racing


def run_hub(*args):
    return subprocess.run([HUB, *args], capture_output=True, text=True, timeout=60)


class Folder(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="quorvel-hub-")
        self.data = os.path.join(self.folder, "data")

    def tearDown(self):
        shutil.rmtree(self.folder, ignore_errors=True)

    def test_a_second_server_on_one_folder_is_refused_and_the_first_goes_on(self):
        hub = Hub(self.data)
        try:
            result = run_hub("serve", "--data", self.data, "--listen", "127.0.0.1:0")
            self.assertEqual(result.returncode, 1, result.stdout)
            self.assertIn("уже обслуживает другой процесс quorvel-hub (PID %d)" % hub.process.pid, result.stderr)
            self.assertEqual(hub.request("POST", "/v1/logout")[0], 401)
            # The operator's commands share the folder with the server.
            self.assertEqual(len(hub.invite(2)), 2)
        finally:
            hub.stop()
        Hub(self.data).stop()  # and the folder is free once the first has gone

    def test_an_empty_database_file_is_refused(self):
        os.makedirs(self.data)
        open(os.path.join(self.data, "hub.sqlite3"), "wb").close()
        for args in (["serve", "--listen", "127.0.0.1:0"], ["invite"], ["accounts"]):
            result = run_hub(*args, "--data", self.data)
            self.assertEqual(result.returncode, 1, args)
            self.assertIn("пуст (0 байт)", result.stderr)
        self.assertEqual(os.path.getsize(os.path.join(self.data, "hub.sqlite3")), 0)

    def test_an_existing_folder_keeps_its_permissions(self):
        os.makedirs(self.data)
        os.chmod(self.data, 0o750)
        run_hub("invite", "--data", self.data)
        self.assertEqual(os.stat(self.data).st_mode & 0o777, 0o750)
        made = os.path.join(self.folder, "new", "data")
        run_hub("invite", "--data", made)
        self.assertEqual(os.stat(made).st_mode & 0o777, 0o700, "a folder the hub makes is its owner's alone")


class Accounts(harness.HubTest):
    def test_logins_are_taken_as_the_client_sends_them(self):
        status, body = self.hub.request("POST", "/v1/auth/register", {
            "login": " \tAnna.Ivanova@Example.ORG\t ", "password": "k", "invite": self.hub.invite()[0],
            "device": "d"})
        self.assertEqual(status, 200, body)
        self.assertEqual(body["email"], "anna.ivanova@example.org")
        status, _ = self.hub.request("POST", "/v1/auth/register", {
            "login": "anna.ivanova@example.org", "password": "k", "invite": self.hub.invite()[0], "device": "d"})
        self.assertEqual(status, 409)
        for login in ("ANNA.IVANOVA@EXAMPLE.ORG", " anna.ivanova@example.org\t"):
            self.assertEqual(self.sign_in(login, "k")[0], 200, login)
        self.assertEqual(self.sign_in("anna.ivanova@example.org\n", "k")[0], 400, "a line break is not trimmed")

    def test_a_stranger_cannot_lock_the_owner_out(self):
        login, key, _ = self.register()
        stranger, owner = Client(self.hub, "127.0.0.2"), Client(self.hub, "127.0.0.3")
        try:
            statuses = [stranger.sign_in(login, "guess%d" % i) for i in range(12)]
            self.assertEqual(statuses, [401] * 10 + [429] * 2)
            self.assertEqual(owner.sign_in(login, "typo"), 401)
            self.assertEqual(owner.sign_in(login, key), 200)
        finally:
            stranger.close()
            owner.close()

    def test_guesses_from_many_addresses_meet_the_limit_across_addresses(self):
        login, key, _ = self.register()
        results = []

        def guess(n):
            client = Client(self.hub, "127.0.1.%d" % n)
            try:
                results.extend(client.sign_in(login, "guess") for _ in range(12))
            finally:
                client.close()

        threads = [threading.Thread(target=guess, args=(n,)) for n in range(1, 13)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        self.assertEqual(results.count(401), 100, "at most 100 guesses at one login from all addresses")
        self.assertEqual(results.count(429), 12 * 12 - 100)
        self.assertEqual(self.sign_in(login, key)[0], 429)

    def test_parallel_guesses_from_one_address_stop_at_ten(self):
        login, _, _ = self.register()
        statuses = racing([(Client(self.hub, "127.0.2.1"), "POST", "/v1/auth/login",
                            {"login": login, "password": "guess", "device": "d"}) for _ in range(30)])
        self.assertEqual(sorted(statuses, key=str), [401] * 10 + [429] * 20)


class Operator(harness.HubTest):
    def command(self, *args):
        return run_hub(*args, "--data", self.hub.data)

    def test_list_sign_out_and_delete_accounts(self):
        login, key, token = self.register()
        other, other_key, other_token = self.register()
        self.assertEqual(self.put(token, "devices/a", "x")[0], 200)
        listed = self.command("accounts")
        self.assertEqual(listed.returncode, 0, listed.stderr)
        line = next(line for line in listed.stdout.splitlines() if line.startswith(login + "\t"))
        self.assertEqual(line.split("\t")[2:4], ["1", "1"])

        result = self.command("sign-out", "--login", login.upper())
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("Завершено сеансов: 1", result.stdout)
        self.assertEqual(self.list(token)[0], 401)
        token = self.sign_in(login, key)[1]["token"]
        self.assertEqual(self.list(token)[1]["items"][0]["id"], "a", "signing out keeps the items")

        result = self.command("delete-account", "--login", login)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(self.list(token)[0], 401)
        self.assertEqual(self.sign_in(login, key)[0], 401)
        self.assertNotIn(login, self.command("accounts").stdout)
        self.assertEqual(self.command("delete-account", "--login", login).returncode, 1)
        self.assertEqual(self.list(other_token)[0], 200, "other accounts stay")

    def test_list_and_revoke_invitations(self):
        first, second = self.hub.invite(2)
        before = self.command("invites").stdout.splitlines()
        ids = [line.split("\t")[0] for line in before[1:] if line.endswith("\tнет")]
        self.assertGreaterEqual(len(ids), 2)
        for secret in (first, second):
            self.assertNotIn(secret, "\n".join(before))
        self.assertEqual(self.command("revoke-invite", "--invite", first).returncode, 0)
        listed = [line for line in self.command("invites").stdout.splitlines()[1:] if line.endswith("\tнет")]
        self.assertEqual(len(listed), len(ids) - 1)
        self.assertEqual(self.hub.request("POST", "/v1/auth/register", {
            "login": new_login(), "password": "k", "invite": first, "device": "d"})[0], 403)
        # By its listed id: which one is second's is not known here, so all go.
        for line in listed:
            self.assertEqual(self.command("revoke-invite", "--invite", line.split("\t")[0]).returncode, 0)
        self.assertEqual(self.hub.request("POST", "/v1/auth/register", {
            "login": new_login(), "password": "k", "invite": second, "device": "d"})[0], 403)
        used = self.hub.invite()[0]
        self.hub.request("POST", "/v1/auth/register", {"login": new_login(), "password": "k", "invite": used,
                                                        "device": "d"})
        result = self.command("revoke-invite", "--invite", used)
        self.assertEqual(result.returncode, 1)
        self.assertIn("уже воспользовались", result.stdout)

    def test_backup_while_serving_and_restore(self):
        login, key, token = self.register()
        self.assertEqual(self.put(token, "devices/kept", "before the copy")[0], 200)
        copy = os.path.join(self.folder, "copy.sqlite3")
        result = self.command("backup", "--to", copy)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(self.put(token, "devices/later", "after the copy")[0], 200)
        self.assertEqual(self.command("backup", "--to", copy).returncode, 1, "an existing file is not overwritten")
        with sqlite3.connect(copy) as db:
            self.assertEqual(db.execute("PRAGMA integrity_check").fetchone()[0], "ok")

        restored = os.path.join(self.folder, "restored")
        os.makedirs(restored)
        shutil.copy(copy, os.path.join(restored, "hub.sqlite3"))
        hub = Hub(restored)
        try:
            status, body = hub.request("GET", "/v1/sync/devices", token=token)
            self.assertEqual(status, 200)
            self.assertEqual([item["id"] for item in body["items"]], ["kept"])
        finally:
            hub.stop()


FIRST_SCHEMA = """
CREATE TABLE invites (code_hash TEXT PRIMARY KEY, used BIGINT NOT NULL DEFAULT 0);
CREATE TABLE accounts (login TEXT PRIMARY KEY, key_hash TEXT NOT NULL, seq BIGINT NOT NULL DEFAULT 0,
    items BIGINT NOT NULL DEFAULT 0, created BIGINT NOT NULL);
CREATE TABLE tokens (token_hash TEXT PRIMARY KEY, login TEXT NOT NULL REFERENCES accounts (login),
    device_json TEXT NOT NULL, created BIGINT NOT NULL);
CREATE INDEX tokens_by_login ON tokens (login, created);
CREATE TABLE items (login TEXT NOT NULL REFERENCES accounts (login), collection TEXT NOT NULL, id TEXT NOT NULL,
    blob_json TEXT NOT NULL, updated BIGINT NOT NULL, deleted BIGINT NOT NULL, seq BIGINT NOT NULL,
    PRIMARY KEY (login, collection, id));
CREATE INDEX items_by_seq ON items (login, collection, seq);
CREATE TABLE failures (login TEXT NOT NULL, at BIGINT NOT NULL);
"""


class Upgrade(unittest.TestCase):
    def test_a_store_of_the_first_hub_is_taken_over(self):
        with harness.scratch_folder() as folder:
            data = os.path.join(folder, "data")
            os.makedirs(data)
            token = "ab" * 32
            with sqlite3.connect(os.path.join(data, "hub.sqlite3")) as db:
                db.executescript(FIRST_SCHEMA)
                db.execute("INSERT INTO accounts VALUES ('old@example.org', 'scrypt$x', 2, 2, 1)")
                db.execute("INSERT INTO tokens VALUES (?, 'old@example.org', '\"d\"', 1)",
                           (hashlib.sha256(token.encode()).hexdigest(),))
                db.execute("INSERT INTO items VALUES ('old@example.org', 'devices', 'a', '\"x\"', 1, 0, 1)")
                db.execute("INSERT INTO items VALUES ('old@example.org', 'devices', 'b', '\"\"', 1, 1, 2)")
                db.execute("INSERT INTO failures VALUES ('old@example.org', 1)")
            hub = Hub(data)
            try:
                status, body = hub.request("GET", "/v1/sync/devices", token=token)
                self.assertEqual(status, 200, "sessions of the first hub go on")
                self.assertEqual([(i["id"], i["deleted"]) for i in body["items"]], [("a", False), ("b", True)])
                self.assertEqual(hub.request("PUT", "/v1/sync/devices/c", {"updated": 1, "blob": ""},
                                             token=token), (200, {"seq": 3}))
            finally:
                hub.stop()
            with sqlite3.connect(os.path.join(data, "hub.sqlite3")) as db:
                self.assertEqual(db.execute("SELECT items FROM accounts").fetchone()[0], 2,
                                 "the deleted item no longer counts")


if __name__ == "__main__":
    harness.main()
