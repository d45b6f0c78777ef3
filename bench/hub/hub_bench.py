#!/usr/bin/python3
"""Load on quorvel-hub from wrk over HTTPS on 127.0.0.1 with 64 connections:
PUT of new items and GET of a ten-device list, spread over 64 accounts, on
SQLite (one hub: a second one on the same store is refused) and on PostgreSQL
with 1, 2 and 4 hubs on one database, wrk's threads spread over the hubs as a
load balancer would. Prints requests/s with p50 and p99, errors (non-2xx and
socket errors), the database's deadlocks and the machine's load average
(one minute) at the end of each run, beside the aims; then checks that
every answered PUT is stored, with sequence numbers unique and gap-free per
account.

Run: hub_bench.py QUORVEL_HUB [REFERENCE_HUB]
  REFERENCE_HUB, another build of the program (the one before a change),
  is measured in the same run and printed beside.
Environment: QUORVEL_HUB_BENCH_SECONDS (10 per run)."""
import os
import re
import shutil
import sqlite3
import subprocess
import sys
import tempfile

HUB = sys.argv[1]
REFERENCE = sys.argv[2] if len(sys.argv) > 2 else None
os.environ["QUORVEL_HUB"] = HUB
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "hub"))
import api_test  # noqa: E402  the hub process and the PostgreSQL cluster of the API tests

SECONDS = int(os.environ.get("QUORVEL_HUB_BENCH_SECONDS", 10))
CONNECTIONS = 64
THREADS = 4
ACCOUNTS = 64

COMMON = r'''
local tokens = {}
for token in string.gmatch(os.getenv("HUB_TOKENS"), "[^,]+") do tokens[#tokens + 1] = token end
local ports = {}
for port in string.gmatch(os.getenv("HUB_PORTS"), "[^,]+") do ports[#ports + 1] = port end
local threads = 0
-- wrk's threads take the hubs in turn, as connections behind a balancer would.
setup = function(thread)
  threads = threads + 1
  thread.addr = wrk.lookup("127.0.0.1", ports[(threads - 1) % #ports + 1])[1]
  thread:set("number", threads)
end
local n = 0
local function token()
  n = n + 1
  return tokens[n % #tokens + 1]
end
'''

PUT = COMMON + r'''
local record = '{"updated":1700000000000,"blob":"{\\"id\\":\\"%s\\",\\"name\\":\\"Рабочий ноутбук\\",\\"platform\\":\\"mac\\"}"}'
request = function()
  local bearer = token()
  -- Every PUT a new item: the check afterwards counts them.
  local id = "t" .. number .. "-" .. n
  return wrk.format("PUT", "/v1/sync/bench/" .. id,
    {["Authorization"] = "Bearer " .. bearer, ["Content-Type"] = "application/json"}, string.format(record, id))
end
'''

GET = COMMON + r'''
request = function()
  return wrk.format("GET", "/v1/sync/list?since=0&limit=500", {["Authorization"] = "Bearer " .. token()})
end
'''

AIMS = {
    ("sqlite", 1, "PUT"): ">= 5000/s, p99 < 20 ms", ("sqlite", 1, "GET"): ">= 5000/s, p99 < 20 ms",
    ("postgres", 1, "PUT"): ">= 3000/s", ("postgres", 1, "GET"): ">= 5000/s",
    ("postgres", 2, "PUT"): ">= 1.6 x one", ("postgres", 2, "GET"): ">= 1.6 x one",
}


def milliseconds(text):
    value, unit = re.match(r"([\d.]+)(us|ms|s)", text).groups()
    return float(value) * {"us": 0.001, "ms": 1.0, "s": 1000.0}[unit]


def load(hubs, tokens, script, folder):
    path = os.path.join(folder, "script.lua")
    with open(path, "w") as f:
        f.write(script)
    result = subprocess.run(["wrk", "-t%d" % THREADS, "-c%d" % CONNECTIONS, "-d%ds" % SECONDS, "--latency",
                             "-s", path, hubs[0].url], capture_output=True, text=True, check=True,
                            env=dict(os.environ, HUB_TOKENS=",".join(tokens),
                                     HUB_PORTS=",".join(str(hub.port) for hub in hubs)))
    out = result.stdout
    rate = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    answered = int(re.search(r"(\d+) requests in", out).group(1))
    percentiles = {p: milliseconds(re.search(r"\s%s%%\s+(\S+)" % p, out).group(1)) for p in ("50", "99")}
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    errors = int(errors.group(1)) if errors else 0
    sockets = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out)
    if sockets:
        errors += sum(int(count) for count in sockets.groups())
    # The machine may be shared: its load over the last minute goes beside each figure.
    return {"rate": rate, "p50": percentiles["50"], "p99": percentiles["99"], "errors": errors,
            "answered": answered - errors, "load": os.getloadavg()[0]}


class Postgres:
    def __init__(self, cluster):
        self.cluster = cluster
        self.url = cluster.new_database()
        self.name = self.url.split("?")[0].rsplit("/", 1)[1]

    def rows(self, sql):
        result = subprocess.run(self.cluster.run_as + [os.path.join(self.cluster.bin, "psql"), "-h",
                                                       self.cluster.folder, "-U", "hub", "-At", "-F", "\t",
                                                       "-d", self.name, "-c", sql],
                                capture_output=True, text=True, check=True)
        return [line.split("\t") for line in result.stdout.splitlines()]

    def deadlocks(self):
        return int(self.rows("SELECT deadlocks FROM pg_stat_database WHERE datname = current_database()")[0][0])


def sequences_hold(rows, answered_puts):
    """Each account's items carry the numbers 1..n once each; at least every answered PUT is stored."""
    by_account = {}
    stored = 0
    for login, collection, seq in rows:
        by_account.setdefault(login, []).append(int(seq))
        stored += collection == "bench"
    gap_free = all(sorted(seqs) == list(range(1, len(seqs) + 1)) for seqs in by_account.values())
    return gap_free, stored >= answered_puts, stored


def measure(program, store, instances, folder, cluster):
    api_test.HUB = program
    # Both builds are often called quorvel-hub: the label keeps their folders apart.
    name = "%s-%s-%d" % ("this" if program == HUB else "reference", store, instances)
    database = Postgres(cluster) if store == "postgres" else None
    hubs = [api_test.Hub(os.path.join(folder, name, "hub%d" % n), database.url if database else None)
            for n in range(instances)]
    try:
        codes = hubs[0].invite(ACCOUNTS)
        tokens = []
        for n, code in enumerate(codes):
            status, body = hubs[n % instances].request("POST", "/v1/auth/register", {
                "login": "bench%d@example.org" % n, "password": "k", "invite": code, "device": "bench"})
            assert status == 200, (status, body)
            tokens.append(body["token"])
            for i in range(10):  # the list a GET reads: an account's ten devices
                hubs[0].request("PUT", "/v1/sync/list/d%d" % i, {
                    "updated": i, "blob": '{"id":"d%d","name":"Телефон","platform":"android"}' % i}, token=body["token"])
        deadlocks = database.deadlocks() if database else 0
        results = {}
        for method, script in (("PUT", PUT), ("GET", GET)):
            results[method] = load(hubs, tokens, script, folder)
        if database:
            results["deadlocks"] = database.deadlocks() - deadlocks
    finally:
        for hub in hubs:
            hub.stop()
    sql = "SELECT login, collection, seq FROM items"
    if database:
        rows = database.rows(sql)
    else:
        with sqlite3.connect(os.path.join(folder, name, "hub0", "hub.sqlite3")) as db:
            rows = db.execute(sql).fetchall()
    results["gap_free"], results["all_stored"], results["stored"] = sequences_hold(rows, results["PUT"]["answered"])
    return results


def main():
    if not shutil.which("wrk"):
        print("wrk is missing: scripts/deps.sh installs it")
        return 1
    programs = [HUB] + ([REFERENCE] if REFERENCE else [])
    configurations = [("sqlite", 1), ("postgres", 1), ("postgres", 2), ("postgres", 4)]
    folder = tempfile.mkdtemp(prefix="quorvel-hub-bench-")
    cluster = api_test.Cluster()
    measured = {}
    try:
        for store, instances in configurations:
            for program in programs:
                measured[(program, store, instances)] = measure(program, store, instances, folder, cluster)
    finally:
        cluster.stop()
        shutil.rmtree(folder, ignore_errors=True)

    print("quorvel-hub under wrk: %d connections over %d accounts, %d s per run, HTTPS on 127.0.0.1"
          % (CONNECTIONS, ACCOUNTS, SECONDS))
    print("%-10s %-9s %3s %-4s %9s %8s %8s %7s %9s %6s  %s" % ("build", "store", "hub", "", "req/s", "p50 ms",
                                                               "p99 ms", "errors", "deadlocks", "load", "aim"))
    for store, instances in configurations:
        for method in ("PUT", "GET"):
            for program in programs:
                result = measured[(program, store, instances)]
                r = result[method]
                label = "this" if program == HUB else "reference"
                print("%-10s %-9s %3d %-4s %9.0f %8.2f %8.2f %7d %9s %6.1f  %s" % (
                    label, store, instances, method, r["rate"], r["p50"], r["p99"], r["errors"],
                    result.get("deadlocks", "-"), r["load"],
                    AIMS.get((store, instances, method), "") if program == HUB else ""))
    print()
    for (program, store, instances), result in measured.items():
        one = measured[(program, "postgres", 1)]
        scale = ""
        if store == "postgres" and instances > 1:
            scale = "  PUT %.2f x, GET %.2f x one hub" % (result["PUT"]["rate"] / one["PUT"]["rate"],
                                                        result["GET"]["rate"] / one["GET"]["rate"])
        print("%-10s %-9s %d hub(s): answered PUTs %d, stored %d (%s), sequence numbers per account %s%s" % (
            "this" if program == HUB else "reference", store, instances, result["PUT"]["answered"], result["stored"],
            "all there" if result["all_stored"] else "SOME MISSING",
            "unique and gap-free" if result["gap_free"] else "REPEATED OR MISSING", scale))
    return 0


if __name__ == "__main__":
    sys.exit(main())
