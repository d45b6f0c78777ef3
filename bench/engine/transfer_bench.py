#!/usr/bin/python3
"""Sends one 1 GiB file between two quorvel-cli instances on namespaced test
hosts, and the same file over the same link with scp (aes256-gcm, a private
sshd) and with a plain socket copy, in one run. Prints the rates side by side
and the peak memory of both Quorvel instances."""
import os
import shutil
import subprocess
import sys
import tempfile
import time

CLI, TESTNET = sys.argv[1], sys.argv[2]
SIZE = int(os.environ.get("QUORVEL_BENCH_BYTES", 1 << 30))
ROUNDS = int(os.environ.get("QUORVEL_BENCH_ROUNDS", 3))


def sh(*args, check=True):
    return subprocess.run(args, check=check, capture_output=True, text=True).stdout


def peak_rss_kib(pid):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def timed(args, **kwargs):
    start = time.monotonic()
    process = subprocess.Popen(args, **kwargs)
    _, status, usage = os.wait4(process.pid, 0)
    process.returncode = os.waitstatus_to_exitcode(status)
    return time.monotonic() - start, usage.ru_maxrss, process.returncode


def quorvel(net, root, source):
    (ns1, _), (ns2, address2) = net
    homes = [os.path.join(root, name) for name in ("sender", "receiver")]
    envs = [dict(os.environ, HOME=h, XDG_CONFIG_HOME=h + "/config", XDG_DATA_HOME=h + "/data", ZINT_SUPPORT=h + "/id")
            for h in homes]
    receiver = subprocess.Popen(["ip", "netns", "exec", ns2, CLI, "receive", "--yes"], env=envs[1],
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    receiver.stdout.readline()
    # Let the sender find the receiver first, so the timing covers the transfer.
    subprocess.run(["ip", "netns", "exec", ns1, CLI, "peers", "--wait", "0.5"], env=envs[0], capture_output=True)
    seconds, sender_rss, code = timed(["ip", "netns", "exec", ns1, CLI, "send", address2, source], env=envs[0],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    receiver_rss = peak_rss_kib(receiver.pid)
    receiver.terminate()
    receiver.wait()
    received = os.path.join(homes[1], "Downloads", "Zint", os.path.basename(source))
    ok = code == 0 and os.path.getsize(received) == SIZE
    return seconds, sender_rss, receiver_rss, ok


def scp(net, root, source):
    (ns1, _), (ns2, address2) = net
    keys = os.path.join(root, "ssh")
    os.makedirs(keys)
    sh("ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", keys + "/host")
    sh("ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", keys + "/user")
    shutil.copy(keys + "/user.pub", keys + "/authorized_keys")
    config = keys + "/sshd_config"
    with open(config, "w") as f:
        f.write("Port 2222\nListenAddress %s\nHostKey %s/host\nAuthorizedKeysFile %s/authorized_keys\n"
                "PermitRootLogin yes\nPasswordAuthentication no\nUsePAM no\nStrictModes no\nPidFile %s/pid\n"
                "Ciphers aes256-gcm@openssh.com\nSubsystem sftp internal-sftp\n" % (address2, keys, keys, keys))
    os.makedirs("/run/sshd", exist_ok=True)
    daemon = subprocess.Popen(["ip", "netns", "exec", ns2, "/usr/sbin/sshd", "-D", "-e", "-f", config],
                              stderr=subprocess.DEVNULL)
    time.sleep(0.5)
    target = os.path.join(root, "scp-received")
    try:
        seconds, _, code = timed(["ip", "netns", "exec", ns1, "scp", "-q", "-c", "aes256-gcm@openssh.com", "-i",
                                  keys + "/user", "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
                                  "-o", "BatchMode=yes", "-P", "2222", source, "root@%s:%s" % (address2, target)],
                                 stdout=subprocess.DEVNULL)
    finally:
        daemon.terminate()
        daemon.wait()
    return seconds, code == 0 and os.path.getsize(target) == SIZE


PLAIN_RECEIVER = """
import os, socket, sys
server = socket.socket(); server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
server.bind((sys.argv[1], 9000)); server.listen(1); print("ready", flush=True)
connection, _ = server.accept()
out = os.open(sys.argv[2], os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
buffer = bytearray(4 << 20); view = memoryview(buffer)
while True:
    n = connection.recv_into(buffer)
    if not n: break
    os.write(out, view[:n])
os.close(out)
"""
PLAIN_SENDER = """
import socket, sys
connection = socket.create_connection((sys.argv[1], 9000))
with open(sys.argv[2], "rb") as f:
    buffer = bytearray(4 << 20)
    while True:
        n = f.readinto(buffer)
        if not n: break
        connection.sendall(memoryview(buffer)[:n])
connection.close()
"""


def plain(net, root, source):
    (ns1, _), (ns2, address2) = net
    target = os.path.join(root, "plain-received")
    receiver = subprocess.Popen(["ip", "netns", "exec", ns2, "/usr/bin/python3", "-c", PLAIN_RECEIVER, address2, target],
                                stdout=subprocess.PIPE, text=True)
    receiver.stdout.readline()
    start = time.monotonic()
    subprocess.run(["ip", "netns", "exec", ns1, "/usr/bin/python3", "-c", PLAIN_SENDER, address2, source], check=True)
    receiver.wait()
    return time.monotonic() - start, os.path.getsize(target) == SIZE


def main():
    if os.geteuid() != 0:
        print("skipped: needs root for network namespaces")
        return 0
    prefix = sh(TESTNET, "prefix").strip()
    net = [tuple(line.split()) for line in sh(TESTNET, "up", prefix, "2").split("\n") if line.strip()]
    # Memory-backed files, so that the link and the programs are measured, not the disk.
    root = tempfile.mkdtemp(prefix="quorvel-bench-", dir="/dev/shm" if os.path.isdir("/dev/shm") else None)
    try:
        source = os.path.join(root, "payload.bin")
        with open(source, "wb") as f:
            block = os.urandom(1 << 20)
            for _ in range(SIZE >> 20):
                f.write(block)
        # Rounds alternate the three methods and each keeps its best time, so
        # that a burst of load elsewhere on the machine hits them alike.
        q_seconds = s_seconds = p_seconds = float("inf")
        q_ok = s_ok = p_ok = True
        sender_rss = receiver_rss = 0
        for round in range(ROUNDS):
            work = os.path.join(root, "round%d" % round)
            os.makedirs(work)
            seconds, s_rss, r_rss, ok = quorvel(net, work, source)
            q_seconds, q_ok = min(q_seconds, seconds), q_ok and ok
            sender_rss, receiver_rss = max(sender_rss, s_rss), max(receiver_rss, r_rss)
            seconds, ok = scp(net, work, source)
            s_seconds, s_ok = min(s_seconds, seconds), s_ok and ok
            seconds, ok = plain(net, work, source)
            p_seconds, p_ok = min(p_seconds, seconds), p_ok and ok
            shutil.rmtree(work, ignore_errors=True)
    finally:
        sh(TESTNET, "down", prefix, check=False)
        shutil.rmtree(root, ignore_errors=True)

    def rate(seconds):
        return SIZE / seconds / 1e6

    print("Sending %d MiB between two test hosts (veth), best of %d rounds:" % (SIZE >> 20, ROUNDS))
    print("  %-28s %8.1f MB/s  %6.2f s%s" % ("quorvel-cli send/receive", rate(q_seconds), q_seconds, "" if q_ok else "  FAILED"))
    print("  %-28s %8.1f MB/s  %6.2f s%s" % ("scp aes256-gcm", rate(s_seconds), s_seconds, "" if s_ok else "  FAILED"))
    print("  %-28s %8.1f MB/s  %6.2f s%s" % ("plain socket copy", rate(p_seconds), p_seconds, "" if p_ok else "  FAILED"))
    print("  Quorvel / scp:          %5.2f x   (aim: >= 3)" % (s_seconds / q_seconds))
    print("  Quorvel / plain copy:   %5.0f %%   (aim: >= 70 %%)" % (100 * p_seconds / q_seconds))
    print("  Peak RSS sender:   %6.1f MB   receiver: %6.1f MB   (aim: <= 40 MB each)"
          % (sender_rss / 1024, receiver_rss / 1024))
    return 0 if q_ok and s_ok and p_ok else 1


if __name__ == "__main__":
    sys.exit(main())
