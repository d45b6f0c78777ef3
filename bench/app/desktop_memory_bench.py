#!/usr/bin/python3
"""The desktop program's memory as the user's machine pays it: the
proportional set size (PSS) of its whole process tree (the program and the
web, network and sandbox processes it starts), idle once the page has drawn
its state, and again after it has received one file from quorvel-cli on a
second test host. The program runs as shipped (WebKit's sandbox on) under a
private Xvfb and session bus, on namespaced test hosts, since it announces
itself on the network. A reference build is measured in the same run, the
two alternated, and printed beside it.

PSS charges a shared library to each process that maps it in part, so it
also moves with what else on the machine has the same libraries loaded (other
WebKit programs, tests running in parallel), and so does private memory (a
library's pages no other process maps at that moment). Anonymous memory (heaps,
stacks, caches: what the programs allocated) does not, and is printed too.

Usage: desktop_memory_bench.py QUORVEL QUORVEL_CLI TESTNET_SCRIPT [REFERENCE_QUORVEL]
A program is the `quorvel` of a build tree (its page beside it, in
resources/) or of an installed prefix (bin/quorvel, share/quorvel).
Environment: QUORVEL_BENCH_ROUNDS (3), QUORVEL_BENCH_FILE_MIB (64)."""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

APP, CLI, TESTNET = sys.argv[1], sys.argv[2], sys.argv[3]
REFERENCE = sys.argv[4] if len(sys.argv) > 4 else None
ROUNDS = int(os.environ.get("QUORVEL_BENCH_ROUNDS", 3))
FILE_MIB = int(os.environ.get("QUORVEL_BENCH_FILE_MIB", 64))
SETTLE = 8  # seconds for the tree to come to rest before it is measured
START_LIMIT = 240  # seconds for the page to draw its first state, on a loaded machine
AIM_MB = 220
# WebKit's sandbox launcher now and then loses its web process at start-up on
# a busy machine ("Unexpected short read from PID socket"), and the program
# ends; such a start is tried again.
START_TRIES = 3


class StartFailed(RuntimeError):
    pass


def sh(*args, check=True):
    return subprocess.run(args, check=check, capture_output=True, text=True).stdout


def children(pid):
    found = []
    try:
        for task in os.listdir("/proc/%d/task" % pid):
            with open("/proc/%d/task/%s/children" % (pid, task)) as f:
                found += [int(c) for c in f.read().split()]
    except OSError:
        pass
    return found


def tree(pid):
    found, todo = [], [pid]
    while todo:
        p = todo.pop()
        found.append(p)
        todo.extend(children(p))
    return found


def command(pid):
    try:
        with open("/proc/%d/comm" % pid) as f:
            return f.read().strip()
    except OSError:
        return "?"


def memory_kib(pid):
    """(PSS, private, anonymous) of one process in KiB."""
    values = {}
    try:
        with open("/proc/%d/smaps_rollup" % pid) as f:
            for line in f:
                key, _, rest = line.partition(":")
                if key in ("Pss", "Private_Clean", "Private_Dirty", "Anonymous"):
                    values[key] = int(rest.split()[0])
    except OSError:
        pass
    private = values.get("Private_Clean", 0) + values.get("Private_Dirty", 0)
    return values.get("Pss", 0), private, values.get("Anonymous", 0)


def measure(root):
    """{process name: (PSS, private, anonymous) in MB} for the program and its descendants."""
    parts = {}
    for pid in tree(root):
        old = parts.get(command(pid), (0, 0, 0))
        parts[command(pid)] = tuple(o + kib / 1024 for o, kib in zip(old, memory_kib(pid)))
    return parts


class Desktop:
    """The program on test host `ns`, under its own Xvfb, session bus and home."""

    def __init__(self, ns, program, work):
        self.work = work
        self.processes = []
        home = os.path.join(work, "home")
        env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=home + "/config", XDG_DATA_HOME=home + "/data",
                   XDG_CACHE_HOME=home + "/cache", ZINT_SUPPORT=work + "/support", QUORVEL_SMOKE_DIR=work + "/probe",
                   NO_AT_BRIDGE="1", GTK_A11Y="none", GSETTINGS_BACKEND="memory")
        for folder in ("probe", "support", "home/config/Quorvel", "home/data", "home/cache"):
            os.makedirs(os.path.join(work, folder), exist_ok=True)
        # Offers are taken without asking, as after "accept all" in the settings.
        with open(os.path.join(home, "config", "Quorvel", "zint.test.support.json"), "w") as f:
            f.write('{"acceptAll": true}')
        self.log = open(os.path.join(work, "log"), "w+")
        # Xvfb in the namespace too. The program reaches it through its
        # abstract socket, but the sandboxed web process has a network
        # namespace of its own and needs the socket file in /tmp/.X11-unix,
        # which any other Xvfb on the machine that picked the same display
        # number removes when it ends (the web process then cannot open the
        # display, and WebKit aborts the program: "readPIDFromPeer"). So the
        # two run in a mount namespace with a /tmp/.X11-unix of their own.
        holder = self.start(["ip", "netns", "exec", ns, "unshare", "--mount", "--propagation", "private", "sh", "-c",
                             "mount -t tmpfs -o mode=1777 tmpfs /tmp/.X11-unix && echo ready && exec sleep 1000000"],
                            stdout=subprocess.PIPE)
        if holder.stdout.readline().strip() != b"ready":
            raise StartFailed("no private /tmp/.X11-unix for the display")
        inside = ["nsenter", "--target", str(holder.pid), "--mount", "--net", "--wd=" + os.getcwd()]
        reader, writer = os.pipe()
        self.start(inside + ["Xvfb", "-displayfd", str(writer), "-screen", "0", "1280x900x24", "-nolisten", "tcp"],
                   pass_fds=(writer,))
        os.close(writer)
        with os.fdopen(reader) as display:
            env["DISPLAY"] = ":" + display.readline().strip()
        self.session = self.start(inside + ["dbus-run-session", "--", program], env=env)
        self.pid = self.wait_for_page(os.path.basename(program)[:15])

    def start(self, args, **options):
        options.setdefault("stdout", self.log)
        process = subprocess.Popen(args, stderr=self.log, start_new_session=True, **options)
        self.processes.append(process)
        return process

    def wait_for_page(self, name):
        deadline = time.monotonic() + START_LIMIT
        while not os.path.exists(os.path.join(self.work, "probe", "done")):
            if time.monotonic() > deadline or self.session.poll() is not None:
                self.log.seek(0)
                output = self.log.read()[-2000:]
                self.stop()
                raise StartFailed("the page never drew its state:\n" + output)
            time.sleep(0.1)
        return next(p for p in tree(self.session.pid) if command(p) == name)

    def stop(self):
        for process in reversed(self.processes):
            try:
                os.killpg(process.pid, 15)
                process.wait(10)
            except ProcessLookupError:
                pass
            except subprocess.TimeoutExpired:
                os.killpg(process.pid, 9)
                process.wait()
        self.log.close()


def started(ns, program, root):
    for attempt in range(1, START_TRIES + 1):
        try:
            return Desktop(ns, program, os.path.join(root, "desktop-%d" % attempt))
        except StartFailed as failure:
            if attempt == START_TRIES:
                raise
            print("  (a start failed; trying again)\n" + str(failure)[-300:], file=sys.stderr)


def one_round(net, program, root, payload):
    (ns1, address1), (ns2, _) = net
    desktop = started(ns1, program, root)
    try:
        time.sleep(SETTLE)
        idle = measure(desktop.pid)
        home = os.path.join(root, "sender")
        os.makedirs(home, exist_ok=True)
        env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=home + "/config", XDG_DATA_HOME=home + "/data",
                   ZINT_SUPPORT=home + "/id", TMPDIR=home)
        sent = subprocess.run(["ip", "netns", "exec", ns2, CLI, "send", "--wait", "30", address1, payload], env=env,
                              capture_output=True, text=True)
        if sent.returncode != 0:
            raise RuntimeError("the transfer to the desktop program failed:\n" + sent.stdout + sent.stderr)
        arrived = os.path.join(desktop.work, "home", "Downloads", "Zint", os.path.basename(payload))
        if os.path.getsize(arrived) != os.path.getsize(payload):
            raise RuntimeError("the file arrived incomplete")
        time.sleep(SETTLE)
        after = measure(desktop.pid)
    finally:
        desktop.stop()
    return idle, after


def median_of(rounds, pick):
    return statistics.median(pick(r) for r in rounds)


def report(label, rounds):
    for when, index in (("idle", 0), ("after receiving %d MiB" % FILE_MIB, 1)):
        states = [r[index] for r in rounds]
        totals = [median_of(states, lambda s: sum(v[i] for v in s.values())) for i in range(3)]
        names = sorted({n for s in states for n in s}, key=lambda n: -median_of(states, lambda s: s.get(n, (0,))[0]))
        detail = ", ".join("%s %.0f/%.1f" % (n, median_of(states, lambda s: s.get(n, (0, 0, 0))[0]),
                                             median_of(states, lambda s: s.get(n, (0, 0, 0))[2]))
                           for n in names[:3])
        print("  %-10s %-24s %7.1f %8.1f %6.1f   (%s)" % ((label, when) + tuple(totals) + (detail,)))
        print("  %-35s rounds' PSS: %s" % ("", " ".join("%.1f" % sum(v[0] for v in s.values()) for s in states)))


def main():
    if os.geteuid() != 0 or not shutil.which("Xvfb") or not shutil.which("dbus-run-session"):
        print("skipped: needs root for network namespaces, Xvfb and dbus-run-session (scripts/deps.sh)")
        return 0
    prefix = sh(TESTNET, "prefix").strip()
    net = [tuple(line.split()) for line in sh(TESTNET, "up", prefix, "2").split("\n") if line.strip()]
    data = tempfile.mkdtemp(prefix="quorvel-bench-", dir="/dev/shm" if os.path.isdir("/dev/shm") else None)
    builds = [("quorvel", APP)] + ([("reference", REFERENCE)] if REFERENCE else [])
    results = {label: [] for label, _ in builds}
    try:
        payload = os.path.join(data, "payload.bin")
        with open(payload, "wb") as f:
            block = os.urandom(1 << 20)
            for _ in range(FILE_MIB):
                f.write(block)
        for _ in range(ROUNDS):
            for label, program in builds:
                work = tempfile.mkdtemp(dir=data)
                results[label].append(one_round(net, program, work, payload))
                shutil.rmtree(work, ignore_errors=True)
    finally:
        sh(TESTNET, "down", prefix, check=False)
        shutil.rmtree(data, ignore_errors=True)

    print("The desktop program's process tree under Xvfb, MB, median of %d rounds (aim: PSS <= %d MB idle):"
          % (ROUNDS, AIM_MB))
    print("  %-10s %-24s %7s %8s %6s   %s" % ("build", "when", "PSS", "private", "anon", "PSS/anon of the largest"))
    for label, _ in builds:
        report(label, results[label])
    if not REFERENCE:
        print("  (no reference build given: nothing to compare with)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
