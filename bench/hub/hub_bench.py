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

Each run also says where the CPU went (cores busy on average: the hubs,
PostgreSQL, wrk, and the whole machine, other users included), and the CPU
time of the hubs and of PostgreSQL per answered request, which a machine
shared with others moves less than requests per second. On one machine
the hubs share the cores with PostgreSQL and wrk, so the PostgreSQL runs are
made twice: unpinned, and pinned, each hub on one core of its own (hub n on
core n) and PostgreSQL and wrk on the other half of the machine, so that 1, 2
and 4 hubs are compared with the same cores each and the ratio measures the
database side (row locks, the pool, commits) rather than how the machine's
cores are shared out.

Run: hub_bench.py QUORVEL_HUB [REFERENCE_HUB]
  REFERENCE_HUB, another build of the program (the one before a change),
  is measured in the same run and printed beside.
Environment: QUORVEL_HUB_BENCH_SECONDS (10 per run)."""
import os
import re
import resource
import shutil
import sqlite3
import subprocess
import sys
import tempfile

HUB = sys.argv[1]
REFERENCE = sys.argv[2] if len(sys.argv) > 2 else None
os.environ["QUORVEL_HUB"] = HUB
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "hub"))
import harness  # noqa: E402  the hub process and the PostgreSQL cluster of the hub tests

SECONDS = int(os.environ.get("QUORVEL_HUB_BENCH_SECONDS", 10))
CONNECTIONS = 64
THREADS = 4
ACCOUNTS = 64
# Pinned runs: hub n on core n, PostgreSQL and wrk on the cores from HUB_CORES on.
HUB_CORES = 4
PINNABLE = os.cpu_count() >= 2 * HUB_CORES and shutil.which("taskset")
REST = "%d-%d" % (HUB_CORES, os.cpu_count() - 1)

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


def clock_ticks(pid, children=False):
    """CPU seconds of a process and its threads (with `children`: also of its children that ended)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return 0.0
    ticks = int(fields[11]) + int(fields[12]) + (int(fields[13]) + int(fields[14]) if children else 0)
    return ticks / os.sysconf("SC_CLK_TCK")


def descendants(root):
    parents = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/stat" % entry) as f:
                    parents[int(entry)] = int(f.read().rsplit(")", 1)[1].split()[1])
            except OSError:
                pass
    found, todo = [], [root]
    while todo:
        pid = todo.pop()
        children = [child for child, parent in parents.items() if parent == pid]
        found += children
        todo += children
    return found


def machine_busy():
    with open("/proc/stat") as f:
        values = [int(v) for v in f.readline().split()[1:]]
    return sum(values) - values[3] - values[4], sum(values)


def cpu_now(hubs, postmaster):
    postgres = 0.0
    if postmaster:
        postgres = clock_ticks(postmaster, children=True) + sum(clock_ticks(p) for p in descendants(postmaster))
    return {"hubs": sum(clock_ticks(hub.process.pid) for hub in hubs), "postgres": postgres,
            "wrk": resource.getrusage(resource.RUSAGE_CHILDREN).ru_utime +
            resource.getrusage(resource.RUSAGE_CHILDREN).ru_stime, "machine": machine_busy()}


def cores_used(before, after, seconds):
    """Cores busy on average between two readings of cpu_now."""
    used = {key: (after[key] - before[key]) / seconds for key in ("hubs", "postgres", "wrk")}
    busy, total = after["machine"][0] - before["machine"][0], after["machine"][1] - before["machine"][1]
    used["machine"] = os.cpu_count() * busy / max(total, 1)
    return used


def load(hubs, tokens, script, folder, postmaster=None, pinned=False):
    path = os.path.join(folder, "script.lua")
    with open(path, "w") as f:
        f.write(script)
    before = cpu_now(hubs, postmaster)
    result = subprocess.run((["taskset", "-c", REST] if pinned else []) + ["wrk", "-t%d" % THREADS, "-c%d" % CONNECTIONS, "-d%ds" % SECONDS, "--latency",
                             "-s", path, hubs[0].url], capture_output=True, text=True, check=True,
                            env=dict(os.environ, HUB_TOKENS=",".join(tokens),
                                     HUB_PORTS=",".join(str(hub.port) for hub in hubs)))
    cpu = cores_used(before, cpu_now(hubs, postmaster), SECONDS)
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
            "answered": answered - errors, "load": os.getloadavg()[0], "cpu": cpu}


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

    def postmaster(self):
        with open(os.path.join(self.cluster.data, "postmaster.pid")) as f:
            return int(f.readline())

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


def measure(program, store, instances, pinned, folder, cluster):
    harness.HUB = program
    # Both builds are often called quorvel-hub: the label keeps their folders apart.
    name = "%s-%s-%d%s" % ("this" if program == HUB else "reference", store, instances, "-pinned" if pinned else "")
    database = Postgres(cluster) if store == "postgres" else None
    postmaster = database.postmaster() if database else None
    if postmaster and PINNABLE:
        # Its helpers (WAL writer, checkpointer) too; backends forked later run where it may.
        for pid in [postmaster] + descendants(postmaster):
            subprocess.run(["taskset", "-a", "-p", "-c", REST if pinned else "0-%d" % (os.cpu_count() - 1),
                            str(pid)], capture_output=True)
    hubs = [harness.Hub(os.path.join(folder, name, "hub%d" % n), database.url if database else None,
                         prefix=["taskset", "-c", str(n)] if pinned else [])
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
            results[method] = load(hubs, tokens, script, folder, postmaster, pinned)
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
    configurations = [("sqlite", 1, False), ("postgres", 1, False), ("postgres", 2, False), ("postgres", 4, False)]
    if PINNABLE:
        configurations += [("postgres", 1, True), ("postgres", 2, True), ("postgres", 4, True)]
    folder = tempfile.mkdtemp(prefix="quorvel-hub-bench-")
    cluster = harness.Cluster()
    measured = {}
    try:
        for store, instances, pinned in configurations:
            for program in programs:
                measured[(program, store, instances, pinned)] = measure(program, store, instances, pinned, folder,
                                                                        cluster)
    finally:
        cluster.stop()
        shutil.rmtree(folder, ignore_errors=True)

    print("quorvel-hub under wrk: %d connections over %d accounts, %d s per run, HTTPS on 127.0.0.1"
          % (CONNECTIONS, ACCOUNTS, SECONDS))
    if PINNABLE:
        print("pinned: hub n on core n (0-%d), PostgreSQL and wrk on cores %s; unpinned: all %d cores for all"
              % (HUB_CORES - 1, REST, os.cpu_count()))
    print("cores busy on average during the run: hubs, PostgreSQL, wrk, the whole machine (other users included);")
    print("then CPU microseconds per answered request of the hubs and of PostgreSQL")
    print("%-10s %-9s %3s %-6s %-4s %9s %8s %8s %7s %9s %6s %21s %13s  %s" % (
        "build", "store", "hub", "cores", "", "req/s", "p50 ms", "p99 ms", "errors", "deadlocks", "load",
        "hub/pg/wrk/machine", "us hub/pg", "aim"))
    for store, instances, pinned in configurations:
        for method in ("PUT", "GET"):
            for program in programs:
                result = measured[(program, store, instances, pinned)]
                r = result[method]
                label = "this" if program == HUB else "reference"
                cpu = "%4.1f %4.1f %4.1f %4.1f" % (r["cpu"]["hubs"], r["cpu"]["postgres"], r["cpu"]["wrk"],
                                                   r["cpu"]["machine"])
                per_request = "%5.0f %5.0f" % tuple(r["cpu"][part] * SECONDS / max(r["answered"], 1) * 1e6
                                                   for part in ("hubs", "postgres"))
                print("%-10s %-9s %3d %-6s %-4s %9.0f %8.2f %8.2f %7d %9s %6.1f %21s %13s  %s" % (
                    label, store, instances, "pinned" if pinned else "all", method, r["rate"], r["p50"], r["p99"],
                    r["errors"], result.get("deadlocks", "-"), r["load"], cpu, per_request,
                    AIMS.get((store, instances, method), "") if program == HUB and not pinned else ""))
    print()
    for (program, store, instances, pinned), result in measured.items():
        one = measured[(program, "postgres", 1, pinned)]
        scale = ""
        if store == "postgres" and instances > 1:
            scale = "  PUT %.2f x, GET %.2f x one hub" % (result["PUT"]["rate"] / one["PUT"]["rate"],
                                                        result["GET"]["rate"] / one["GET"]["rate"])
        print("%-10s %-9s %d hub(s) %-6s: answered PUTs %d, stored %d (%s), sequence numbers per account %s%s" % (
            "this" if program == HUB else "reference", store, instances, "pinned" if pinned else "", result["PUT"][
                "answered"], result["stored"], "all there" if result["all_stored"] else "SOME MISSING",
            "unique and gap-free" if result["gap_free"] else "REPEATED OR MISSING", scale))
    return 0


if __name__ == "__main__":
    sys.exit(main())
