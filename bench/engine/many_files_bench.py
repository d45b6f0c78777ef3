#!/usr/bin/python3
"""What users feel, between two quorvel-cli instances on namespaced test hosts
(veth, files in /dev/shm), each case beside its reference over the same link
in the same run, the methods alternated and the median of the rounds kept:

  2000 and 5000 files of 4 KiB, sent as files and as their folder,
      against tar | socat | tar;
  a mixed folder (1000 small files and 10 of 30 MiB), against tar | socat | tar;
  a 1 KiB file end to end from quorvel-cli send, against socat;
  1 GiB, alone and beside a CPU-bound load on half the cores, against socat
      with 1 MiB buffers; CPU-seconds per GiB of each side.

Usage: many_files_bench.py QUORVEL_CLI TESTNET_SCRIPT [EARLIER_QUORVEL_CLI]
With an earlier build's quorvel-cli, that one runs each case too, alternated
with the others, and is printed beside them.
Environment: QUORVEL_BENCH_ROUNDS (5), QUORVEL_BENCH_BIG_MIB (1024), QUORVEL_BENCH_ONLY (measure
only the cases whose name contains this text)."""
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
PORT = 9300


def sh(*args, check=True):
    return subprocess.run(args, check=check, capture_output=True, text=True).stdout


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def timed(args, **kwargs):
    start = time.monotonic()
    process = subprocess.Popen(args, **kwargs)
    _, status, usage = os.wait4(process.pid, 0)
    seconds = time.monotonic() - start
    timed.peak_kib = usage.ru_maxrss
    return seconds, usage.ru_utime + usage.ru_stime, os.waitstatus_to_exitcode(status)


def peak_rss_kib(pid):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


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
        self.folder = os.path.join(self.home, "Downloads", "Zint")

    def stop(self):
        self.process.terminate()
        self.process.wait()


def quorvel_send(net, root, receiver, paths, cli):
    home = os.path.join(root, "sender")
    os.makedirs(home + "/tmp", exist_ok=True)
    env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=home + "/config", XDG_DATA_HOME=home + "/data",
               ZINT_SUPPORT=home + "/id", TMPDIR=home + "/tmp")
    before = cpu_seconds(receiver.process.pid)
    seconds, sender_cpu, code = timed(["ip", "netns", "exec", net[0][0], cli, "send", net[1][1]] + paths, env=env,
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    receiver_cpu = cpu_seconds(receiver.process.pid) - before
    leftovers = sum(len(files) for _, _, files in os.walk(home + "/tmp"))
    if code != 0:
        raise RuntimeError("quorvel-cli send failed")
    quorvel_send.peak_mb = max(timed.peak_kib, peak_rss_kib(receiver.process.pid)) / 1024
    return seconds, sender_cpu, receiver_cpu, leftovers


def tar_socat(net, root, folder):
    target = os.path.join(root, "tar-received")
    os.makedirs(target)
    receiver = subprocess.Popen(["ip", "netns", "exec", net[1][0], "sh", "-c",
                                 "socat -u TCP-LISTEN:%d,bind=%s,reuseaddr - | tar -C %s -xf -"
                                 % (PORT, net[1][1], target)])
    time.sleep(0.2)
    start = time.monotonic()
    subprocess.run(["ip", "netns", "exec", net[0][0], "sh", "-c",
                    "tar -C %s -cf - . | socat -u - TCP:%s:%d" % (folder, net[1][1], PORT)], check=True)
    receiver.wait()
    seconds = time.monotonic() - start
    shutil.rmtree(target)
    return seconds


def socat_file(net, root, source):
    target = os.path.join(root, "socat-received")
    receiver = subprocess.Popen(["ip", "netns", "exec", net[1][0], "socat", "-u", "-b", "1048576",
                                 "TCP-LISTEN:%d,bind=%s,reuseaddr" % (PORT, net[1][1]), "CREATE:" + target])
    time.sleep(0.2)
    before = time.monotonic()
    seconds, sender_cpu, _ = timed(["ip", "netns", "exec", net[0][0], "socat", "-u", "-b", "1048576",
                                    "OPEN:" + source, "TCP:%s:%d" % (net[1][1], PORT)])
    _, status, usage = os.wait4(receiver.pid, 0)
    seconds = time.monotonic() - before
    os.remove(target)
    return seconds, sender_cpu, usage.ru_utime + usage.ru_stime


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


def main():
    if os.geteuid() != 0 or not shutil.which("socat"):
        print("skipped: needs root for network namespaces, and socat (scripts/deps.sh)")
        return 0
    prefix = sh(TESTNET, "prefix").strip()
    net = [tuple(line.split()) for line in sh(TESTNET, "up", prefix, "2").split("\n") if line.strip()]
    data = tempfile.mkdtemp(prefix="quorvel-bench-", dir="/dev/shm" if os.path.isdir("/dev/shm") else None)
    rows = []
    load = []
    try:
        small = {n: make_files(os.path.join(data, "small%d" % n, "Папка"), n, 4096) for n in (2000, 5000)}
        mixed = os.path.join(data, "mixed", "Смесь")
        make_files(os.path.join(mixed, "small"), 1000, 4096)
        os.makedirs(os.path.join(mixed, "big"))
        for i in range(10):
            make_big(os.path.join(mixed, "big", "part-%d.bin" % i), 30)
        tiny = os.path.join(data, "tiny.bin")
        with open(tiny, "wb") as f:
            f.write(os.urandom(1024))
        big = os.path.join(data, "big.bin")
        make_big(big, BIG_MIB)

        cases = []
        for n, paths in small.items():
            folder = os.path.dirname(paths[0])
            cases.append(("%d x 4 KiB as files" % n, paths, ("tar", folder)))
            cases.append(("%d x 4 KiB as a folder" % n, [folder], ("tar", folder)))
        cases.append(("mixed folder (1010 files, 300 MiB)", [mixed], ("tar", mixed)))
        cases.append(("1 KiB file, end to end", [tiny], ("socat", tiny)))
        cases.append(("%d MiB file" % BIG_MIB, [big], ("socat", big)))
        cases.append(("%d MiB file, half the cores loaded" % BIG_MIB, [big], ("socat", big)))

        for name, paths, (kind, reference) in [case for case in cases if ONLY in case[0]]:
            ours, theirs, earlier, cpu_s, cpu_r, left, peak = [], [], [], [], [], 0, 0.0
            ref_cpu_s, ref_cpu_r = [], []
            loaded = "loaded" in name
            if loaded:
                load = [subprocess.Popen(["sh", "-c", "while :; do :; done"])
                        for _ in range(max(1, os.cpu_count() // 2))]
            try:
                for round in range(ROUNDS):
                    if EARLIER:
                        work = tempfile.mkdtemp(dir=data)
                        receiver = Receiver(net, work, EARLIER)
                        try:
                            earlier.append(quorvel_send(net, work, receiver, paths, EARLIER)[0])
                        finally:
                            receiver.stop()
                        shutil.rmtree(work, ignore_errors=True)
                    work = tempfile.mkdtemp(dir=data)
                    receiver = Receiver(net, work, CLI)
                    try:
                        seconds, s_cpu, r_cpu, leftovers = quorvel_send(net, work, receiver, paths, CLI)
                    finally:
                        receiver.stop()
                    ours.append(seconds)
                    peak = max(peak, quorvel_send.peak_mb)
                    cpu_s.append(s_cpu)
                    cpu_r.append(r_cpu)
                    left += leftovers
                    if kind == "tar":
                        theirs.append(tar_socat(net, work, reference))
                    else:
                        seconds, sender, receiver_cpu = socat_file(net, work, reference)
                        theirs.append(seconds)
                        ref_cpu_s.append(sender)
                        ref_cpu_r.append(receiver_cpu)
                    shutil.rmtree(work, ignore_errors=True)
            finally:
                for process in load:
                    process.kill()
                    process.wait()
                load = []
            rows.append((name, kind, statistics.median(ours), statistics.median(theirs), statistics.median(cpu_s),
                         statistics.median(cpu_r), left, statistics.median(earlier) if earlier else None, peak,
                         (statistics.median(ref_cpu_s), statistics.median(ref_cpu_r)) if ref_cpu_s else None))
            print("  measured: %s" % name, file=sys.stderr, flush=True)
    finally:
        sh(TESTNET, "down", prefix, check=False)
        shutil.rmtree(data, ignore_errors=True)

    print("quorvel-cli send/receive beside %s between two test hosts, median of %d rounds:" % ("tar|socat|tar or socat",
                                                                                               ROUNDS))
    print("%-38s %10s %10s %7s %12s %12s %14s %8s %6s %14s" % ("case", "quorvel s", "ref s", "ratio", "CPU send s",
                                                                "CPU recv s", "ref CPU s/r", "RSS MB", "temp",
                                                                "earlier ratio"))
    for name, kind, ours, theirs, cpu_s, cpu_r, left, before, peak, ref_cpu in rows:
        print("%-38s %10.3f %10.3f %7.2f %12.2f %12.2f %14s %8.1f %6d %14s" % (
            name, ours, theirs, theirs / ours, cpu_s, cpu_r, "%.2f/%.2f" % ref_cpu if ref_cpu else "-", peak, left,
            "%.2f" % (theirs / before) if before else "-"))
    print("ratio: reference time / quorvel time (1.00 = as fast as the reference); ref CPU: socat's sender and "
          "receiver; RSS: the larger peak of the two sides; temp: files left in the sender's temporary folder")
    return 0


if __name__ == "__main__":
    sys.exit(main())
