#!/usr/bin/python3
"""Several quorvel-hub processes on one PostgreSQL database, as behind a load
balancer: a cluster this test starts in a temporary folder and restarts under
the hubs, registrations racing for one invitation, guesses spread over the
hubs, and a hub started before its database.

Run: postgres_test.py   (environment: QUORVEL_HUB, the program)
"""
import os
import shutil
import subprocess
import tempfile
import threading
import time
import unittest
import uuid

import harness
from harness import HUB, Client, Hub, new_login, racing

cluster = None


def setUpModule():
    global cluster
    cluster = harness.Cluster()


def tearDownModule():
    if cluster:
        cluster.stop()


def pg_ctl(*args):
    cluster._run("pg_ctl", "-D", cluster.data, "-w", "-l", os.path.join(cluster.folder, "log"), *args)


def start_cluster():
    pg_ctl("-o", "-k %s -c listen_addresses='' -c fsync=on" % cluster.folder, "start")


def psql(database, sql):
    """The rows of `sql`, each a list of texts."""
    result = subprocess.run(cluster.run_as + [os.path.join(cluster.bin, "psql"), database, "-At", "-F", "\t",
                                              "-c", sql], check=True, capture_output=True, text=True)
    return [line.split("\t") for line in result.stdout.splitlines()]


class Instances(unittest.TestCase):
    maxDiff = None
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="quorvel-hub-")
        cls.database = cluster.new_database()
        cls.hubs = [Hub(os.path.join(cls.folder, "hub%d" % n), cls.database) for n in range(4)]

    @classmethod
    def tearDownClass(cls):
        for hub in cls.hubs:
            hub.stop()
        shutil.rmtree(cls.folder, ignore_errors=True)

    def test_one_invitation_makes_one_account_across_four_hubs(self):
        for round_ in range(10):
            code = self.hubs[0].invite()[0]
            logins = [new_login() for _ in range(40)]
            statuses = racing([(Client(self.hubs[n % 4]), "POST", "/v1/auth/register",
                                {"login": login, "password": "k", "invite": code, "device": "d"})
                               for n, login in enumerate(logins)])
            self.assertEqual(sorted(statuses, key=str), [200] + [403] * 39, "round %d" % round_)
            made = subprocess.run([HUB, "accounts", "--database", self.database], capture_output=True,
                                  text=True, check=True).stdout
            self.assertEqual(sum(login in made for login in logins), 1, "round %d" % round_)

    def test_guesses_spread_over_the_hubs_stop_at_the_limit(self):
        login = new_login()
        code = self.hubs[0].invite()[0]
        self.assertEqual(self.hubs[0].request("POST", "/v1/auth/register", {
            "login": login, "password": "right", "invite": code, "device": "d"})[0], 200)
        statuses = racing([(Client(self.hubs[n % 4]), "POST", "/v1/auth/login",
                            {"login": login, "password": "wrong", "device": "d"}) for n in range(40)])
        self.assertEqual(sorted(statuses, key=str), [401] * 10 + [429] * 30)

    def test_writes_from_every_hub_get_unique_ordered_numbers(self):
        code = self.hubs[0].invite()[0]
        token = self.hubs[0].request("POST", "/v1/auth/register", {
            "login": new_login(), "password": "k", "invite": code, "device": "d"})[1]["token"]
        answered = {}
        lock = threading.Lock()

        def write(n):
            hub = self.hubs[n % 4]
            for i in range(25):
                item = "w%d-%d" % (n, i)
                status, body = hub.request("PUT", "/v1/sync/race/" + item, {"updated": i, "blob": item},
                                           token=token)
                self.assertEqual(status, 200)
                with lock:
                    answered[item] = body["seq"]

        threads = [threading.Thread(target=write, args=(n,)) for n in range(16)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        self.assertEqual(sorted(answered.values()), list(range(1, 401)))
        status, body = self.hubs[3].request("GET", "/v1/sync/race?limit=500", token=token)
        self.assertEqual({item["id"]: item["seq"] for item in body["items"]}, answered)


class Lookups(unittest.TestCase):
    def test_one_item_is_found_by_its_key_however_many_the_account_holds(self):
        # A database that has not been analysed yet, as a new one is for its
        # first minute: the planner knows nothing of how items spread. Made
        # as the earlier hub left it, whose index of items by number served
        # any lookup.
        database = cluster.new_database()
        subprocess.run([HUB, "invites", "--database", database], check=True, capture_output=True)
        psql(database, "DROP INDEX items_by_seq; CREATE INDEX items_by_seq ON items (login, collection, seq); "
                       "UPDATE schema SET version = 2")
        with harness.scratch_folder() as folder:
            hub = Hub(os.path.join(folder, "data"), database)
            try:
                login = new_login()
                token = hub.request("POST", "/v1/auth/register", {
                    "login": login, "password": "k", "invite": hub.invite()[0], "device": "d"})[1]["token"]
                psql(database, "INSERT INTO items SELECT '%s', 'devices', 'i' || n, '\"x\"', 1, 0, n "
                               "FROM generate_series(1, 3000) n; UPDATE accounts SET seq = 3000, items = 3000"
                               % login)
                changes = [("PUT", "i5", {"updated": 2, "blob": "y"}), ("PUT", "new", {"updated": 2, "blob": "z"}),
                           ("DELETE", "i7", None), ("DELETE", "i7", None), ("PUT", "i7", {"updated": 3, "blob": "w"})]
                for method, item, body in changes:
                    self.assertEqual(hub.request(method, "/v1/sync/devices/" + item, body, token=token)[0], 200)
                status, listed = hub.request("GET", "/v1/sync/devices?since=2998", token=token)
                self.assertEqual([(i["id"], i["seq"]) for i in listed["items"]],
                                 [("i2999", 2999), ("i3000", 3000), ("i5", 3001), ("new", 3002), ("i7", 3004)])
            finally:
                hub.stop()  # its connections end, and their counts reach the statistics
            # The hub's counts have arrived once its one new item is counted.
            deadline = time.monotonic() + 10
            while True:
                inserted, read = psql(database, "SELECT n_tup_ins, seq_tup_read + coalesce(idx_tup_fetch, 0) "
                                                "FROM pg_stat_user_tables WHERE relname = 'items'")[0]
                if int(inserted) > 3000 or time.monotonic() > deadline:
                    break
                time.sleep(0.1)
            self.assertEqual(int(inserted), 3001)
            self.assertLess(int(read), 100, "rows read for five changes and a short listing")
            self.assertEqual(psql(database, "SELECT version FROM schema"), [["3"]])


class Outage(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="quorvel-hub-")

    def tearDown(self):
        shutil.rmtree(self.folder, ignore_errors=True)

    def test_a_database_restart_is_survived(self):
        hub = Hub(os.path.join(self.folder, "data"), cluster.new_database())
        try:
            code = hub.invite()[0]
            token = hub.request("POST", "/v1/auth/register", {
                "login": new_login(), "password": "k", "invite": code, "device": "d"})[1]["token"]
            self.assertEqual(hub.request("PUT", "/v1/sync/devices/a", {"updated": 1, "blob": "a"}, token=token)[0],
                             200)
            pg_ctl("-m", "fast", "stop")
            try:
                connection = hub.connection()
                connection.request("POST", "/v1/logout", headers={"Authorization": "Bearer " + token})
                response = connection.getresponse()
                response.read()
                self.assertEqual(response.status, 503, "a write while the database is away")
                self.assertGreaterEqual(int(response.getheader("Retry-After")), 1)
                self.assertEqual(hub.request("GET", "/v1/sync/devices", token=token)[0], 503)
            finally:
                start_cluster()
            restarted = time.monotonic()
            while True:
                status, body = hub.request("GET", "/v1/sync/devices", token=token)
                if status == 200 or time.monotonic() - restarted > 10:
                    break
                time.sleep(0.1)
            self.assertEqual(status, 200, "answers again within 10 s of the database's return")
            self.assertEqual([item["blob"] for item in body["items"]], ["a"])
            self.assertEqual(hub.request("PUT", "/v1/sync/devices/b", {"updated": 1, "blob": "b"}, token=token)[0],
                             200)
            self.assertIsNone(hub.process.poll(), "the same process throughout")
            connection = hub.connection()
            connection.request("GET", "/metrics")
            metrics = connection.getresponse().read().decode()
            self.assertRegex(metrics, r"(?m)^# TYPE quorvel_hub_store_reconnects_total counter\n"
                                      r"quorvel_hub_store_reconnects_total [1-9]\d*$")
        finally:
            hub.stop()

    def test_a_hub_started_before_its_database_waits_for_it(self):
        database = cluster.new_database()
        pg_ctl("-m", "fast", "stop")
        data = os.path.join(self.folder, "data")
        os.makedirs(data)
        log = open(os.path.join(data, "stderr.log"), "wb")
        process = subprocess.Popen([HUB, "serve", "--listen", "127.0.0.1:0", "--data", data, "--database", database],
                                   stdout=subprocess.PIPE, stderr=log, text=True)
        try:
            time.sleep(2)
            self.assertIsNone(process.poll(), "still waiting for the database")
        finally:
            start_cluster()
        try:
            url = process.stdout.readline()
            self.assertTrue(url.startswith("url: https://127.0.0.1:"), url)
            with open(os.path.join(data, "stderr.log"), errors="replace") as f:
                self.assertIn("база данных не отвечает", f.read())
        finally:
            process.terminate()
            self.assertEqual(process.wait(timeout=30), 0)
            process.stdout.close()
            log.close()


class Password(unittest.TestCase):
    def test_the_password_comes_from_a_file_or_the_environment(self):
        role, secret = "hub_%s" % uuid.uuid4().hex[:8], uuid.uuid4().hex
        with harness.scratch_folder() as folder:
            database = cluster.new_database()
            subprocess.run(cluster.run_as + [os.path.join(cluster.bin, "psql"), database, "-c",
                                             "CREATE ROLE %s LOGIN PASSWORD '%s'; GRANT ALL ON SCHEMA public TO %s"
                                             % (role, secret, role)], check=True, capture_output=True)
            # That role, and only it, must give its password on the socket.
            hba = os.path.join(cluster.data, "pg_hba.conf")
            with open(hba) as f:
                rules = f.read()
            with open(hba, "w") as f:
                f.write("local all %s scram-sha-256\n" % role + rules)
            pg_ctl("reload")
            url = database.replace("user=hub", "user=" + role)
            password_file = os.path.join(folder, "password")
            with open(password_file, "w") as f:
                f.write(secret + "\n")
            for how, env in ((["--database-password-file", password_file], {}),
                             ([], {"QUORVEL_HUB_DATABASE_PASSWORD": secret})):
                result = subprocess.run([HUB, "invite", "--database", url, *how], capture_output=True, text=True,
                                        env=dict(os.environ, **env), timeout=60)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(len(result.stdout.split()), 1)
            result = subprocess.run([HUB, "invite", "--database", url + "&password=" + secret], capture_output=True,
                                    text=True, timeout=60)
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertIn("виден всем в списке процессов", result.stderr)


if __name__ == "__main__":
    harness.main()
