#!/usr/bin/python3
"""The desktop program's notifications, against a notification service on a
private session bus: quorvel under Xvfb on one test host, quorvel-cli sending
from another, both in network namespaces that nothing leaves.

Run: notifications.py <quorvel> <quorvel-cli> <testnet.sh> <with-xvfb.sh>   (needs root)
Exits 77 (skipped) where network namespaces cannot be made.
"""
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

import dbus

import namespaced
from namespaced import until

QUORVEL, CLI, TESTNET, XVFB = (sys.argv[1:5] + [""] * 4)[:4]
MOCK = ("org.freedesktop.Notifications", "/org/freedesktop/Notifications")


def sh(*args, check=True):
    return subprocess.run(args, check=check, capture_output=True, text=True).stdout


def read(path):
    with open(path) as f:
        return f.read()


class Notifications(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="quorvel-notify-")
        self.processes = []
        self.logs = []
        self.prefix = sh(TESTNET, "prefix").strip()
        lines = sh(TESTNET, "up", self.prefix, "2").split("\n")
        self.hosts = [tuple(line.split()) for line in lines if line.strip()]
        # A session bus of its own, at a path: abstract sockets would stay
        # inside the namespace that made them.
        bus = os.path.join(self.root, "bus")
        self.start(["dbus-daemon", "--session", "--nofork", "--address=unix:path=" + bus])
        self.address = "unix:path=" + bus
        until(lambda: os.path.exists(bus), "the session bus")
        self.bus = dbus.bus.BusConnection(self.address)
        env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS=self.address)
        self.start(["/usr/bin/python3", "-m", "dbusmock", "--template", "notification_daemon",
                    "-p", '{"capabilities": "body body-markup actions"}'], env=env)
        until(lambda: self.bus.name_has_owner(MOCK[0]), "the notification service")
        self.mock = dbus.Interface(self.bus.get_object(*MOCK), "org.freedesktop.DBus.Mock")

        support = os.path.join(self.root, "support")
        os.makedirs(support)
        ns = self.hosts[0][0]
        self.start(["ip", "netns", "exec", ns, XVFB, "sh", "-c",
                    'echo "$HOME" >"$0"; exec "$1"', os.path.join(self.root, "home"), QUORVEL],
                   env=dict(env, ZINT_SUPPORT=support))
        # The program's actions are on the bus under its id for this support folder.
        digest = hashlib.sha256(support.encode()).hexdigest()[:16]
        self.app_name = "app.quorvel.Quorvel.Instance_" + digest
        until(lambda: self.bus.name_has_owner(self.app_name), "the program on the bus", 60)
        self.actions = dbus.Interface(self.bus.get_object(self.app_name, "/app/quorvel/Quorvel/Instance_" + digest),
                                      "org.gtk.Actions")

    def tearDown(self):
        for process in reversed(self.processes):
            try:
                os.killpg(process.pid, 15)
            except ProcessLookupError:
                pass
        for process in reversed(self.processes):
            try:
                process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.killpg(process.pid, 9)
        for log in self.logs:
            log.close()
        sh(TESTNET, "down", self.prefix, check=False)
        shutil.rmtree(self.root, ignore_errors=True)

    def start(self, args, env=None):
        log = open(os.path.join(self.root, "log-%d" % len(self.processes)), "w")
        self.logs.append(log)
        process = subprocess.Popen(args, env=env, stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
        self.processes.append(process)
        return process

    def notifications(self):
        """Every Notify call as (id, summary, {label: action key}, body), in order."""
        shown, next_id = [], 1
        for _, method, args in self.mock.GetCalls():
            if method != "Notify":
                continue
            ident = int(args[1])
            if not ident:
                ident, next_id = next_id, next_id + 1
            keys = [str(item) for item in args[5]]
            buttons = {label: key for key, label in zip(keys[0::2], keys[1::2]) if label}
            shown.append((ident, str(args[3]), buttons, str(args[4])))
        return shown

    def activate(self, action):
        self.actions.Activate(action, dbus.Array([], signature="v"), dbus.Dictionary({}, signature="sv"))

    def test_closing_tells_once_that_it_runs_on_and_a_hidden_window_accepts_from_the_notice(self):
        self.activate("close")
        told = until(lambda: [n for n in self.notifications() if n[1] == "Quorvel работает в фоне"], "the notice")
        self.assertIn("Завершить Quorvel", told[0][2])
        self.activate("present")
        self.activate("close")
        time.sleep(1)
        self.assertEqual(len([n for n in self.notifications() if n[1] == "Quorvel работает в фоне"]), 1,
                         "told only the first time")

        home = until(lambda: read(os.path.join(self.root, "home")).strip(), "the program's home")
        source = os.path.join(self.root, "отчёт.txt")
        with open(source, "w") as f:
            f.write("для проверки\n")
        # A name is the sender's to choose: markup in it must reach the
        # notification server as text.
        marked = os.path.join(self.root, "отчёт <b>важно<b> & <img src=x>.txt")
        with open(marked, "w") as f:
            f.write("x" * 10)
        sending = self.send_from_phone([source, marked])
        try:
            offer = until(lambda: [n for n in self.notifications() if "отправляет 2 файла" in n[1]], "the offer", 40)[0]
            ident, _, buttons, body = offer
            self.assertEqual(sorted(buttons), ["Отклонить", "Принять", "Принять и доверять"])
            self.assertEqual(body.split("\n")[0],
                             "отчёт.txt, отчёт &lt;b&gt;важно&lt;b&gt; &amp; &lt;img src=x&gt;.txt — 34 Б")
            self.assertRegex(body.split("\n")[1], r"^Код проверки \d{4}: сравните его на обоих устройствах$")
            self.mock.EmitSignal("org.freedesktop.Notifications", "ActionInvoked", "us",
                                 [dbus.UInt32(ident), buttons["Принять"]])
            output, _ = sending.communicate(timeout=60)
        finally:
            sending.kill()
        self.assertEqual(sending.returncode, 0, output)
        arrived = os.path.join(home, "Downloads", "Zint", "отчёт.txt")
        with open(arrived) as f:
            self.assertEqual(f.read(), "для проверки\n")
        until(lambda: [n for n in self.notifications() if n[1].startswith("Получено от")], "the notice of what came")

    def send_from_phone(self, paths):
        """quorvel-cli sending `paths` from the second test host to the program."""
        phone = os.path.join(self.root, "phone")
        os.makedirs(os.path.join(phone, "tmp"), exist_ok=True)
        env = dict(os.environ, HOME=phone, TMPDIR=os.path.join(phone, "tmp"), ZINT_SUPPORT=os.path.join(phone, "s"),
                   XDG_CONFIG_HOME=os.path.join(phone, "config"))
        return subprocess.Popen(["ip", "netns", "exec", self.hosts[1][0], CLI, "send", "--wait", "20",
                                 self.hosts[0][1]] + paths, env=env, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, text=True)

    def test_a_status_area_that_comes_later_gets_an_icon_that_shows_and_quits(self):
        env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS=self.address)
        self.start(["/usr/bin/python3", "-m", "dbusmock", "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                    "org.kde.StatusNotifierWatcher"], env=env)
        until(lambda: self.bus.name_has_owner("org.kde.StatusNotifierWatcher"), "the status area")
        watcher = dbus.Interface(self.bus.get_object("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher"),
                                 "org.freedesktop.DBus.Mock")
        watcher.AddMethod("org.kde.StatusNotifierWatcher", "RegisterStatusNotifierItem", "s", "", "")
        # The program was there first: it registers when the watcher appears.
        program = self.bus.get_name_owner(self.app_name)
        registered = until(lambda: [c for c in watcher.GetCalls() if c[1] == "RegisterStatusNotifierItem"],
                           "the icon's registration")
        self.assertEqual(str(registered[0][2][0]), program)

        item = self.bus.get_object(program, "/StatusNotifierItem")
        properties = dbus.Interface(item, "org.freedesktop.DBus.Properties")
        self.assertEqual(properties.Get("org.kde.StatusNotifierItem", "IconName"), "quorvel")
        menu_path = properties.Get("org.kde.StatusNotifierItem", "Menu")
        menu = dbus.Interface(self.bus.get_object(program, menu_path), "com.canonical.dbusmenu")

        def entries():
            _, (_, _, children) = menu.GetLayout(0, -1, dbus.Array([], signature="s"))
            return {str(child[1]["label"]): int(child[0]) for child in children}
        self.assertEqual(list(entries()), ["Показать Quorvel", "Отправить файлы…", "Завершить Quorvel"])

        # While an offer waits, the menu says so first.
        source = os.path.join(self.root, "a.txt")
        with open(source, "w") as f:
            f.write("a")
        sending = self.send_from_phone([source])
        try:
            waiting = until(lambda: [label for label in entries() if label.startswith("Ожидают")], "the waiting offer", 40)
            self.assertEqual(waiting, ["Ожидают ответа: 1"])
            self.assertEqual(list(entries())[0], "Ожидают ответа: 1")
        finally:
            sending.kill()
            sending.wait()

        dbus.Interface(item, "org.kde.StatusNotifierItem").Activate(0, 0)
        menu.Event(entries()["Завершить Quorvel"], "clicked", dbus.String("", variant_level=1), dbus.UInt32(0))
        until(lambda: not self.bus.name_has_owner(self.app_name), "the program to quit", 20)


if __name__ == "__main__":
    sys.exit(namespaced.main())
