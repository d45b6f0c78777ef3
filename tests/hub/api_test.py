#!/usr/bin/python3
"""quorvel-hub as its clients meet it: the real program over HTTPS, on SQLite in
a temporary folder, or on a PostgreSQL cluster this test starts and removes
(HUB_DATABASE=postgres).

Run: api_test.py   (environment: QUORVEL_HUB, the program; HUB_DATABASE)
"""
import glob
import hashlib
import http.client
import json
import os
import shutil
import sqlite3
import ssl
import subprocess
import tempfile
import threading
import time
import unittest
import uuid

import harness
from harness import DATABASE, HUB, Cluster, Hub, HubTest, main, new_login, scratch_folder


def setUpModule():
    if DATABASE == "postgres":
        harness.cluster = Cluster()


def tearDownModule():
    if harness.cluster:
        harness.cluster.stop()


class Accounts(HubTest):
    def test_invitation_is_used_once_and_a_taken_login_keeps_the_code(self):
        code = self.hub.invite()[0]
        login = new_login()
        status, body = self.hub.request("POST", "/v1/auth/register",
                                        {"login": login, "password": "k" * 64, "invite": code, "device": "d"})
        self.assertEqual(status, 200)
        self.assertEqual(body["email"], login)
        self.assertRegex(body["token"], "^[0-9a-f]{64}$")
        for invite in (code, "ABCDE-FGHJK-MNPQR-STUVW", ""):
            status, body = self.hub.request("POST", "/v1/auth/register",
                                            {"login": new_login(), "password": "k", "invite": invite, "device": "d"})
            self.assertEqual(status, 403, invite)
            self.assertIsInstance(body["error"], str)
        other = self.hub.invite()[0]
        status, _ = self.hub.request("POST", "/v1/auth/register",
                                     {"login": login, "password": "k", "invite": other, "device": "d"})
        self.assertEqual(status, 409)
        status, _ = self.hub.request("POST", "/v1/auth/register",
                                     {"login": new_login(), "password": "k", "invite": other, "device": "d"})
        self.assertEqual(status, 200, "a refused registration must not use up its code")

    def test_sign_in_and_wrong_keys(self):
        login, key, first = self.register()
        status, body = self.sign_in(login, key)
        self.assertEqual(status, 200)
        self.assertEqual(body["email"], login)
        self.assertNotEqual(body["token"], first)
        for who, what in ((login, "0" * 64), (new_login(), key), (login, "")):
            status, body = self.sign_in(who, what)
            self.assertEqual(status, 401)
            self.assertIsInstance(body["error"], str)

    def test_ten_failures_lock_the_login_but_not_others(self):
        login, key, _ = self.register()
        neighbour, neighbour_key, _ = self.register()
        for attempt in range(10):
            self.assertEqual(self.sign_in(login, "wrong")[0], 401, attempt)
        status, body = self.sign_in(login, key)
        self.assertEqual(status, 429, "even the right key waits out the window")
        self.assertEqual(body["error"], "Слишком много попыток, подождите несколько минут")
        self.assertEqual(self.sign_in(neighbour, neighbour_key)[0], 200)
        unknown = new_login()
        for attempt in range(10):
            self.assertEqual(self.sign_in(unknown, "x")[0], 401)
        self.assertEqual(self.sign_in(unknown, "x")[0], 429, "unknown logins are limited alike")

    def test_logout_ends_only_that_session_at_once(self):
        login, key, first = self.register()
        second = self.sign_in(login, key)[1]["token"]
        self.assertEqual(self.put(first, "devices/a", "x")[0], 200)
        self.assertEqual(self.hub.request("POST", "/v1/logout", token=first)[0], 200)
        self.assertEqual(self.list(first)[0], 401)
        self.assertEqual(self.put(first, "devices/a", "y")[0], 401)
        self.assertEqual(self.hub.request("POST", "/v1/logout", token=first)[0], 401)
        self.assertEqual(self.list(second)[0], 200)

    def test_requests_without_a_valid_token(self):
        _, _, token = self.register()
        for headers in ({}, {"Authorization": "Bearer"}, {"Authorization": "Bearer " + "0" * 64},
                        {"Authorization": "Basic " + token}, {"Authorization": token}):
            for method, path, body in (("GET", "/v1/sync/devices", None), ("PUT", "/v1/sync/devices/a",
                                                                             {"updated": 1, "blob": ""}),
                                       ("DELETE", "/v1/sync/devices/a", None), ("POST", "/v1/logout", None)):
                status, reply = self.hub.request(method, path, body, headers=headers)
                self.assertEqual(status, 401, (headers, method, path))
                self.assertIsInstance(reply["error"], str)


class Sync(HubTest):
    def test_put_replace_delete_and_list_in_sequence(self):
        _, _, token = self.register()
        self.assertEqual(self.put(token, "devices/a", '{"id":"a"}', 10), (200, {"seq": 1}))
        self.assertEqual(self.put(token, "devices/b", "привет\u0000", 11)[0], 200)
        self.assertEqual(self.put(token, "devices/a", '{"id":"a2"}', 12)[0], 200)
        self.assertEqual(self.put(token, "notes/a", "n", 13)[0], 200)
        status, body = self.list(token, "devices?since=0&limit=500")
        self.assertEqual(status, 200)
        self.assertEqual(body, {"items": [
            {"id": "b", "blob": "привет\u0000", "updated": 11, "deleted": False, "seq": 2},
            {"id": "a", "blob": '{"id":"a2"}', "updated": 12, "deleted": False, "seq": 3}], "next": 3})
        self.assertEqual(self.hub.request("DELETE", "/v1/sync/devices/b", token=token), (200, {"seq": 5}))
        self.assertEqual(self.hub.request("DELETE", "/v1/sync/devices/b", token=token)[0], 200)
        self.assertEqual(self.hub.request("DELETE", "/v1/sync/devices/none", token=token)[0], 404)
        status, body = self.list(token, "devices?since=3")
        self.assertEqual([(i["id"], i["deleted"], i["seq"]) for i in body["items"]], [("b", True, 5)])
        self.assertEqual(body["next"], 5)
        self.assertEqual(self.list(token, "devices?since=5")[1], {"items": [], "next": 5})

    def test_paging_misses_nothing_and_stops_at_500(self):
        _, _, token = self.register()
        for i in range(503):
            self.assertEqual(self.put(token, "many/item%d" % i, str(i))[0], 200)
        self.assertEqual(len(self.list(token, "many")[1]["items"]), 500)
        self.assertEqual(len(self.list(token, "many?limit=9999")[1]["items"]), 500)
        seen, since = [], 0
        while True:
            status, body = self.list(token, "many?since=%d&limit=200" % since)
            self.assertEqual(status, 200)
            if not body["items"]:
                break
            seen += [item["blob"] for item in body["items"]]
            since = body["next"]
        self.assertEqual(seen, [str(i) for i in range(503)])
        for query in ("since=-1", "since=abc", "limit=1.5", "since=99999999999999999999"):
            self.assertEqual(self.list(token, "many?" + query)[0], 400, query)

    def test_accounts_see_only_their_own_items(self):
        _, _, anna = self.register()
        _, _, boris = self.register()
        self.put(anna, "devices/same", "anna's")
        self.put(boris, "devices/same", "boris's")
        self.assertEqual([i["blob"] for i in self.list(anna)[1]["items"]], ["anna's"])
        self.assertEqual([i["blob"] for i in self.list(boris)[1]["items"]], ["boris's"])
        self.assertEqual(self.list(boris)[1]["items"][0]["seq"], 1, "each account counts its own sequence")
        self.hub.request("DELETE", "/v1/sync/devices/same", token=boris)
        self.assertFalse(self.list(anna)[1]["items"][0]["deleted"])

    def test_malformed_and_oversized_requests_store_nothing(self):
        _, _, token = self.register()
        cases = [
            ("PUT", "/v1/sync/devices/a", b"{not json"),
            ("PUT", "/v1/sync/devices/a", b'["updated", 1]'),
            ("PUT", "/v1/sync/devices/a", b'{"updated": "1", "blob": ""}'),
            ("PUT", "/v1/sync/devices/a", b'{"updated": 1.5, "blob": ""}'),
            ("PUT", "/v1/sync/devices/a", b'{"updated": 18446744073709551615, "blob": ""}'),
            ("PUT", "/v1/sync/devices/a", b'{"updated": 1, "blob": 5}'),
            ("PUT", "/v1/sync/devices/a", b'{"updated": 1}'),
            ("PUT", "/v1/sync/devices/a", json.dumps({"updated": 1, "blob": "x" * (64 * 1024 + 1)}).encode()),
            ("PUT", "/v1/sync/devices/a", b"[" * 100000),
            ("PUT", "/v1/sync/devices/" + "a" * 129, b'{"updated": 1, "blob": ""}'),
            ("PUT", "/v1/sync/devices/a%2Fb", b'{"updated": 1, "blob": ""}'),
            ("PUT", "/v1/sync/dev%20ices/a", b'{"updated": 1, "blob": ""}'),
            ("PUT", "/v1/sync/devices/a/b", b'{"updated": 1, "blob": ""}'),
            ("POST", "/v1/auth/login", b'{"login": 1, "password": "k", "device": "d"}'),
            ("POST", "/v1/auth/register", b'{"login": "a\\u0000b", "password": "k", "invite": "x", "device": "d"}'),
        ]
        for method, path, raw in cases:
            status, body = self.hub.request(method, path, token=token, raw=raw)
            self.assertEqual(status, 400, (path, raw[:60]))
            self.assertIsInstance(body["error"], str)
        # A body past the limit is refused before it is read.
        status, body = self.hub.request("PUT", "/v1/sync/devices/a", token=token,
                                        raw=b'{"updated": 1, "blob": "' + b"x" * (300 * 1024) + b'"}')
        self.assertEqual(status, 413)
        self.assertIsInstance(body["error"], str)
        self.assertEqual(self.list(token)[1]["items"], [])
        # At the limits themselves everything is accepted.
        self.assertEqual(self.put(token, "devices/" + "z" * 128, "x" * (64 * 1024))[0], 200)
        self.assertEqual(self.put(token, "A.b_c-9/Z.y_x-0", "")[0], 200)

    def test_secrets_are_not_kept_in_the_clear(self):
        if harness.cluster:
            self.skipTest("the SQLite file is what this reads")
        login, key, token = self.register()
        blob = "blob-" + uuid.uuid4().hex
        self.put(token, "devices/a", blob)
        code = self.hub.invite()[0]
        stored = b""
        for path in glob.glob(os.path.join(self.hub.data, "hub.sqlite3*")):
            with open(path, "rb") as f:
                stored += f.read()
        self.assertIn(login.encode(), stored)
        for secret in (key, token, code):
            self.assertNotIn(secret.encode(), stored, secret)
        with sqlite3.connect(os.path.join(self.hub.data, "hub.sqlite3")) as db:
            (key_hash,) = db.execute("SELECT key_hash FROM accounts WHERE login = ?", (login,)).fetchone()
            self.assertTrue(key_hash.startswith("scrypt$"))
            hashes = [row[0] for row in db.execute("SELECT token_hash FROM tokens WHERE login = ?", (login,))]
            self.assertEqual(hashes, [hashlib.sha256(token.encode()).hexdigest()])
        with open(os.path.join(self.hub.data, "stderr.log"), "rb") as f:
            log = f.read()
        for secret in (key, token, blob):
            self.assertNotIn(secret.encode(), log)
        self.assertIn(b"PUT /v1/sync/devices/a 200", log)


class Program(unittest.TestCase):
    def test_usage_and_kept_identity(self):
        result = subprocess.run([HUB, "--help"], capture_output=True, text=True)
        self.assertEqual(result.returncode, 0)
        self.assertIn("Использование: quorvel-hub", result.stdout)
        with scratch_folder() as folder:  # a folder of its own: whatever another run left elsewhere is not read
            data = os.path.join(folder, "data")
            for args in ([], ["nonsense"], ["serve"], ["invite", "--data", data, "--count", "0"],
                         ["invite", "--data", data, "--count", "abc"], ["serve", "--data", data, "--port", "1"],
                         ["serve", "--data", data, "--listen", "nowhere"]):
                result = subprocess.run([HUB] + args, capture_output=True, text=True)
                self.assertEqual(result.returncode, 2, args)
                self.assertIn("quorvel-hub --help", result.stderr)
        with scratch_folder() as folder:
            hub = Hub(os.path.join(folder, "data"))
            first = hub.fingerprint
            hub.stop()
            self.assertEqual(os.stat(os.path.join(folder, "data", "hub-key.pem")).st_mode & 0o777, 0o600)
            hub.start()
            self.assertEqual(hub.fingerprint, first, "the certificate is made once and kept")
            hub.stop()
            # A certificate the user already has is served, and pinned, as it is.
            own = Hub(os.path.join(folder, "other"), tls=["--tls-cert", os.path.join(folder, "data", "hub-certificate.pem"),
                                                          "--tls-key", os.path.join(folder, "data", "hub-key.pem")])
            self.assertEqual(own.fingerprint, first)
            self.assertEqual(own.request("POST", "/v1/logout")[0], 401)
            own.stop()
            self.assertFalse(os.path.exists(os.path.join(folder, "other", "hub-key.pem")))


class Transport(HubTest):
    def test_tls_below_1_2_is_refused(self):
        def handshake(version):
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
            context.check_hostname = False
            context.verify_mode = ssl.CERT_NONE
            context.set_ciphers("DEFAULT:@SECLEVEL=0")  # so that only the server can refuse
            context.minimum_version = ssl.TLSVersion.TLSv1
            context.maximum_version = version
            connection = http.client.HTTPSConnection("127.0.0.1", self.hub.port, context=context, timeout=10)
            try:
                connection.connect()
                return connection.sock.version()
            except (ssl.SSLError, OSError):
                return None
            finally:
                connection.close()

        self.assertEqual(handshake(ssl.TLSVersion.TLSv1_2), "TLSv1.2")
        self.assertIsNone(handshake(ssl.TLSVersion.TLSv1_1))
        self.assertIsNone(handshake(ssl.TLSVersion.TLSv1))


class Durability(unittest.TestCase):
    def test_every_acknowledged_write_survives_a_kill(self):
        if harness.cluster:
            self.skipTest("the SQLite store's own durability")
        folder = tempfile.mkdtemp(prefix="quorvel-hub-")
        hub = Hub(os.path.join(folder, "data"))
        try:
            code = hub.invite()[0]
            _, body = hub.request("POST", "/v1/auth/register",
                                  {"login": "crash@example.org", "password": "k", "invite": code, "device": "d"})
            token = body["token"]
            acknowledged = {}
            lock = threading.Lock()
            stop = threading.Event()

            def writer(n):
                i = 0
                while not stop.is_set():
                    item = "w%d-%d" % (n, i)
                    try:
                        status, _ = hub.request("PUT", "/v1/sync/crash/" + item, {"updated": i, "blob": item},
                                                token=token)
                    except Exception:
                        return
                    if status == 200:
                        with lock:
                            acknowledged[item] = True
                    i += 1

            writers = [threading.Thread(target=writer, args=(n,)) for n in range(8)]
            for thread in writers:
                thread.start()
            # Killed in full flight: once a good number of writes are answered.
            deadline = time.time() + 60
            while time.time() < deadline:
                with lock:
                    if len(acknowledged) >= 300:
                        break
                time.sleep(0.01)
            hub.kill()
            stop.set()
            for thread in writers:
                thread.join()
            self.assertGreater(len(acknowledged), 100)
            hub.start()
            stored, since = set(), 0
            while True:
                status, body = hub.request("GET", "/v1/sync/crash?since=%d" % since, token=token)
                self.assertEqual(status, 200)
                if not body["items"]:
                    break
                stored |= {item["id"] for item in body["items"]}
                since = body["next"]
            self.assertEqual(set(acknowledged) - stored, set())
        finally:
            hub.stop()
            shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
