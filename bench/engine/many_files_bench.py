#!/usr/bin/python3
"""What users feel, between two quorvel-cli instances on namespaced test hosts
(veth, files in /dev/shm), each case beside its reference over the same link
in the same run, the methods alternated and the median of the rounds kept:

  2000, 10 000 and 20 000 files of 4 KiB, sent as files and as their folder,
      against tar | socat | tar;
  a mixed folder (1000 small files and 10 of 30 MiB), against tar | socat | tar;
  a 1 KiB file end to end from quorvel-cli send, against socat;
  1 GiB, alone and beside four busy processes, against socat with 1 MiB
      buffers; CPU seconds and wake-ups (context switches) of each side.

Usage: many_files_bench.py QUORVEL_CLI TESTNET_SCRIPT [EARLIER_QUORVEL_CLI]
With an earlier build's quorvel-cli, that one runs each case too, alternated
with the others, and is printed beside them.
Environment: QUORVEL_BENCH_ROUNDS (5), QUORVEL_BENCH_BIG_MIB (1024), QUORVEL_BENCH_COUNTS (small-file
counts, "2000,10000,20000"), QUORVEL_BENCH_ONLY (measure only the cases whose name contains this text)."""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

CLI, TESTNET = sys.argv[1], sys.argv[2]
EARLIER = sys.argv[3] if len(sys.argv) > 3 else None
ROUNDS = int(os.environ.get("QUORVEL_BENCH_ROUNDS", 5))
BIG_MIB = int(os.environ.get("QUORVEL_BENCH_BIG_MIB", 1024))
ONLY = os.environ.get("QUORVEL_BENCH_ONLY", "")
COUNTS = [int(n) for n in os.environ.get("QUORVEL_BENCH_COUNTS", "2000,10000,20000").split(",")]
BUSY = 4
PORT = 9300


def sh(*args, check=True):
    return subprocess.run(args, check=check, capture_output=True, text=True).stdout


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def waited(pid):
    """Exit code and usage of a child: CPU seconds, wake-ups (context
    switches, all its threads) and peak RSS in MB."""
    _, status, usage = os.wait4(pid, 0)
    return (os.waitstatus_to_exitcode(status), usage.ru_utime + usage.ru_stime, usage.ru_nvcsw + usage.ru_nivcsw,
            usage.ru_maxrss / 1024)


class Side:
    """What one side of one transfer cost."""

    def __init__(self, cpu=0.0, wakeups=0, rss=0.0):
        self.cpu, self.wakeups, self.rss = cpu, wakeups, rss


class Receiver:
    """quorvel-cli receive --yes on the second host, with a home of its own."""

    def __init__(self, net, root, cli):
        self.ns = net[1][0]
        self.home = os.path.join(root, "receiver")
        self.env = dict(os.environ, HOME=self.home, XDG_CONFIG_HOME=self.home + "/config",
                        XDG_DATA_HOME=self.home + "/data", ZINT_SUPPORT=self.home + "/id",
                        TMPDIR=self.home + "/tmp")
        os.makedirs(self.home + "/tmp")
        self.process = subprocess.Popen(["ip", "netns", "exec", self.ns, cli, "receive", "--yes"], env=self.env,
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.process.stdout.readline()

    def stop(self):
        """Its wake-ups and peak RSS over its whole life (start and idle included)."""
        self.process.terminate()
        _, _, wakeups, rss = waited(self.process.pid)
        self.process.returncode = 0
        return wakeups, rss


def quorvel(net, root, paths, cli):
    """Seconds from the start of `quorvel-cli send` to its exit (the receiver
    answers `done` only once the last byte is on disk), and both sides' costs."""
    receiver = Receiver(net, root, cli)
    try:
        home = os.path.join(root, "sender")
        os.makedirs(home + "/tmp", exist_ok=True)
        env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=home + "/config", XDG_DATA_HOME=home + "/data",
                   ZINT_SUPPORT=home + "/id", TMPDIR=home + "/tmp")
        before = cpu_seconds(receiver.process.pid)
        start = time.monotonic()
        sender = subprocess.Popen(["ip", "netns", "exec", net[0][0], cli, "send", net[1][1]] + paths, env=env,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        code, s_cpu, s_wake, s_rss = waited(sender.pid)
        seconds = time.monotonic() - start
        r_cpu = cpu_seconds(receiver.process.pid) - before
    finally:
        r_wake, r_rss = receiver.stop()
    if code != 0:
        return None
    return seconds, Side(s_cpu, s_wake, s_rss), Side(r_cpu, r_wake, r_rss)


def await_listener(ns):
    """Until the reference's receiver listens: a loaded machine may take a while to start it."""
    deadline = time.monotonic() + 30
    while "LISTEN" not in sh("ip", "netns", "exec", ns, "ss", "-Hltn", "sport = :%d" % PORT, check=False):
        if time.monotonic() > deadline:
            raise RuntimeError("the reference's receiver did not start")
        time.sleep(0.02)


def tar_socat(net, root, folder):
    target = os.path.join(root, "tar-received")
    os.makedirs(target)
    receiver = subprocess.Popen(["ip", "netns", "exec", net[1][0], "sh", "-c",
                                 "socat -u TCP-LISTEN:%d,bind=%s,reuseaddr - | tar -C %s -xf -"
                                 % (PORT, net[1][1], target)])
    await_listener(net[1][0])
    start = time.monotonic()
    sender = subprocess.Popen(["ip", "netns", "exec", net[0][0], "sh", "-c",
                               "tar -C %s -cf - . | socat -u - TCP:%s:%d" % (folder, net[1][1], PORT)])
    _, s_cpu, s_wake, s_rss = waited(sender.pid)
    _, r_cpu, r_wake, r_rss = waited(receiver.pid)
    seconds = time.monotonic() - start
    shutil.rmtree(target)
    return seconds, Side(s_cpu, s_wake, s_rss), Side(r_cpu, r_wake, r_rss)


def socat_file(net, root, source):
    target = os.path.join(root, "socat-received")
    receiver = subprocess.Popen(["ip", "netns", "exec", net[1][0], "socat", "-u", "-b", "1048576",
                                 "TCP-LISTEN:%d,bind=%s,reuseaddr" % (PORT, net[1][1]), "CREATE:" + target])
    await_listener(net[1][0])
    start = time.monotonic()
    sender = subprocess.Popen(["ip", "netns", "exec", net[0][0], "socat", "-u", "-b", "1048576",
                               "OPEN:" + source, "TCP:%s:%d" % (net[1][1], PORT)])
    _, s_cpu, s_wake, s_rss = waited(sender.pid)
    _, r_cpu, r_wake, r_rss = waited(receiver.pid)
    seconds = time.monotonic() - start
    os.remove(target)
    return seconds, Side(s_cpu, s_wake, s_rss), Side(r_cpu, r_wake, r_rss)


def make_files(folder, count, size):
    os.makedirs(folder)
    paths = []
    for i in range(count):
        path = os.path.join(folder, "file-%05d.bin" % i)
        with open(path, "wb") as f:
            f.write(os.urandom(size))
        paths.append(path)
    return paths


def make_big(path, mib):
    with open(path, "wb") as f:
        block = os.urandom(1 << 20)
        for _ in range(mib):
            f.write(block)


class Runs:
    """The rounds of one method in one case; medians of what succeeded."""

    def __init__(self):
        self.seconds, self.sender, self.receiver, self.failed = [], [], [], 0

    def add(self, result):
        if result is None:
            self.failed += 1
            return
        seconds, sender, receiver = result
        self.seconds.append(seconds)
        self.sender.append(sender)
        self.receiver.append(receiver)

    def median(self, values):
        return statistics.median(values) if values else float("nan")

    def time(self):
        return self.median(self.seconds)

    def figures(self):
        med = self.median
        return (med([s.cpu for s in self.sender]), med([r.cpu for r in self.receiver]),
                med([s.wakeups for s in self.sender]), med([r.wakeups for r in self.receiver]),
                max([s.rss for s in self.sender] + [0]), max([r.rss for r in self.receiver] + [0]))


def busy_processes():
    return [subprocess.Popen(["sh", "-c", "while :; do :; done"]) for _ in range(BUSY)]


def main():
    if os.geteuid() != 0 or not shutil.which("socat"):
        print("skipped: needs root for network namespaces, and socat (scripts/deps.sh)")
        return 0
    prefix = sh(TESTNET, "prefix").strip()
    net = [tuple(line.split()) for line in sh(TESTNET, "up", prefix, "2").split("\n") if line.strip()]
    data = tempfile.mkdtemp(prefix="quorvel-bench-", dir="/dev/shm" if os.path.isdir("/dev/shm") else None)
    builds = [("quorvel", CLI)] + ([("earlier", EARLIER)] if EARLIER else [])
    rows = []
    load_seen = []
    try:
        # Each case: name, what it makes (once, when a selected case needs
        # it), and the reference; the data lives in memory-backed files.
        made = {}

        def once(key, make):
            if key not in made:
                made[key] = make()
            return made[key]

        def small(n):
            return once(n, lambda: make_files(os.path.join(data, "small%d" % n, "Папка"), n, 4096))

        def mixed():
            def make():
                folder = os.path.join(data, "mixed", "Смесь")
                make_files(os.path.join(folder, "small"), 1000, 4096)
                os.makedirs(os.path.join(folder, "big"))
                for i in range(10):
                    make_big(os.path.join(folder, "big", "part-%d.bin" % i), 30)
                return folder
            return once("mixed", make)

        def single(name, mib, kib=0):
            def make():
                path = os.path.join(data, name)
                if mib:
                    make_big(path, mib)
                else:
                    with open(path, "wb") as f:
                        f.write(os.urandom(kib << 10))
                return path
            return once(name, make)

        cases = []
        for n in COUNTS:
            cases.append(("%d x 4 KiB as files" % n, lambda n=n: (small(n), os.path.dirname(small(n)[0])), tar_socat))
            cases.append(("%d x 4 KiB as a folder" % n,
                          lambda n=n: ([os.path.dirname(small(n)[0])], os.path.dirname(small(n)[0])), tar_socat))
        cases.append(("mixed folder (1010 files, 300 MiB)", lambda: ([mixed()], mixed()), tar_socat))
        cases.append(("1 KiB file, end to end", lambda: ([single("tiny.bin", 0, 1)], single("tiny.bin", 0, 1)),
                      socat_file))
        big = lambda: ([single("big.bin", BIG_MIB)], single("big.bin", BIG_MIB))
        cases.append(("%d MiB file" % BIG_MIB, big, socat_file))
        cases.append(("%d MiB file beside %d busy processes" % (BIG_MIB, BUSY), big, socat_file))

        for name, prepare, reference in [case for case in cases if ONLY in case[0]]:
            paths, source = prepare()
            runs = {label: Runs() for label, _ in builds}
            ref = Runs()
            load = busy_processes() if "busy" in name else []
            try:
                for round in range(ROUNDS):
                    load_seen.append(os.getloadavg()[0])
                    # Alternated, so that a burst of load elsewhere hits every method alike.
                    for label, cli in builds:
                        work = tempfile.mkdtemp(dir=data)
                        runs[label].add(quorvel(net, work, paths, cli))
                        shutil.rmtree(work, ignore_errors=True)
                    work = tempfile.mkdtemp(dir=data)
                    ref.add(reference(net, work, source))
                    shutil.rmtree(work, ignore_errors=True)
            finally:
                for process in load:
                    process.kill()
                    process.wait()
            rows.append((name, reference, runs, ref))
            print("  measured: %s" % name, file=sys.stderr, flush=True)
    finally:
        sh(TESTNET, "down", prefix, check=False)
        shutil.rmtree(data, ignore_errors=True)

    print("quorvel-cli send/receive beside tar|socat|tar or socat between two test hosts, median of %d rounds"
          % ROUNDS)
    print("(1-minute load average of the machine during the rounds: %.1f to %.1f on %d cores)"
          % (min(load_seen), max(load_seen), os.cpu_count()))
    print("%-44s %9s %7s %6s %15s %7s %15s %11s" % ("case", "seconds", "ratio", "", "CPU s send/recv", "CPU x",
                                                  "wake-ups s/r", "RSS MB s/r"))
    for name, reference, runs, ref in rows:
        ref_name = "tar|socat|tar" if reference is tar_socat else "socat"
        rc = ref.figures()
        for label, _ in builds:
            r = runs[label]
            f = r.figures()
            failed = "  %d of %d FAILED" % (r.failed, ROUNDS) if r.failed else ""
            print("%-44s %9.3f %7.2f %6s %15s %7.2f %15s %11s%s" % (
                name if label == "quorvel" else "  (earlier build)", r.time(), ref.time() / r.time(), "",
                "%.2f/%.2f" % f[:2], (f[0] + f[1]) / (rc[0] + rc[1]) if rc[0] + rc[1] > 0 else float("nan"),
                "%d/%d" % f[2:4], "%.1f/%.1f" % f[4:6], failed))
        print("%-44s %9.3f %7s %6s %15s %7s %15s %11s" % ("  " + ref_name, ref.time(), "", "", "%.2f/%.2f" % rc[:2],
                                                        "", "%d/%d" % rc[2:4], "%.1f/%.1f" % rc[4:6]))
    print("ratio: reference seconds / quorvel seconds (above 1: faster than the reference); CPU x: CPU seconds of "
          "both sides / the reference's; wake-ups: context switches of all threads (the receiver's whole life); "
          "RSS: each side's peak (the receiver's over its whole life)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
