#!/usr/bin/python3
"""Load on quorvel-hub from wrk over HTTPS on 127.0.0.1 with 64 connections:
PUT of device records and GET of a device list, on SQLite and on PostgreSQL,
with latency percentiles, printed beside each other and beside the aim
(at least 5000 requests/s with p99 under 20 ms on SQLite).

Environment: QUORVEL_HUB_BENCH_SECONDS (10 per run)."""
import os
import re
import shutil
import subprocess
import sys
import tempfile

HUB = sys.argv[1]
os.environ["QUORVEL_HUB"] = HUB
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "hub"))
import api_test  # noqa: E402  the hub process and the PostgreSQL cluster of the API tests

SECONDS = int(os.environ.get("QUORVEL_HUB_BENCH_SECONDS", 10))
CONNECTIONS = 64

PUT = r'''
local n = 0
local record = '{"updated":1700000000000,"blob":"{\\"id\\":\\"%s\\",\\"name\\":\\"Рабочий ноутбук\\",\\"platform\\":\\"mac\\"}"}'
request = function()
  n = n + 1
  local id = "device" .. (n % 1000)
  return wrk.format("PUT", "/v1/sync/devices/" .. id,
    {["Authorization"] = "Bearer " .. os.getenv("HUB_TOKEN"), ["Content-Type"] = "application/json"},
    string.format(record, id))
end
'''

GET = r'''
request = function()
  return wrk.format("GET", "/v1/sync/list?since=0&limit=500",
    {["Authorization"] = "Bearer " .. os.getenv("HUB_TOKEN")})
end
'''


def milliseconds(text):
    value, unit = re.match(r"([\d.]+)(us|ms|s)", text).groups()
    return float(value) * {"us": 0.001, "ms": 1.0, "s": 1000.0}[unit]


def load(hub, token, script, folder):
    path = os.path.join(folder, "script.lua")
    with open(path, "w") as f:
        f.write(script)
    result = subprocess.run(["wrk", "-t2", "-c%d" % CONNECTIONS, "-d%ds" % SECONDS, "--latency", "-s", path,
                             hub.url], capture_output=True, text=True, check=True,
                            env=dict(os.environ, HUB_TOKEN=token))
    out = result.stdout
    rate = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    percentiles = {p: milliseconds(re.search(r"\s%s%%\s+(\S+)" % p, out).group(1)) for p in ("50", "90", "99")}
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    return rate, percentiles, int(errors.group(1)) if errors else 0


def measure(name, database, folder):
    hub = api_test.Hub(os.path.join(folder, name), database)
    try:
        code = hub.invite()[0]
        _, body = hub.request("POST", "/v1/auth/register",
                              {"login": "bench@example.org", "password": "k", "invite": code, "device": "bench"})
        token = body["token"]
        for i in range(10):  # the list a GET reads: an account's ten devices
            hub.request("PUT", "/v1/sync/list/d%d" % i, {"updated": i, "blob": '{"id":"d%d","name":"Телефон",'
                                                                            '"platform":"android"}' % i}, token=token)
        return [(name, method) + load(hub, token, script, folder) for method, script in (("PUT", PUT), ("GET", GET))]
    finally:
        hub.stop()


def main():
    if not shutil.which("wrk"):
        print("wrk is missing: scripts/deps.sh installs it")
        return 1
    folder = tempfile.mkdtemp(prefix="quorvel-hub-bench-")
    cluster = None
    try:
        rows = measure("sqlite", None, folder)
        cluster = api_test.Cluster()
        rows += measure("postgres", cluster.new_database(), folder)
    finally:
        if cluster:
            cluster.stop()
        shutil.rmtree(folder, ignore_errors=True)
    print("quorvel-hub under wrk: %d connections, %d s per run, HTTPS on 127.0.0.1" % (CONNECTIONS, SECONDS))
    print("%-9s %-4s %10s %8s %8s %8s %8s" % ("store", "", "req/s", "p50 ms", "p90 ms", "p99 ms", "errors"))
    for store, method, rate, p, errors in rows:
        print("%-9s %-4s %10.0f %8.2f %8.2f %8.2f %8d" % (store, method, rate, p["50"], p["90"], p["99"], errors))
    print("aim (SQLite): >= 5000 req/s with p99 < 20 ms")
    return 0


if __name__ == "__main__":
    sys.exit(main())
