#!/usr/bin/python3
"""The «Отправить через Quorvel» entries of the file managers: the GNOME Files
extension loaded against Debian's Nautilus module, its command run against a
stub program that records what it was given; the Dolphin service menu checked
as a desktop entry and its command run the same way."""
import importlib.util
import os
import pathlib
import shlex
import subprocess
import tempfile
import time
import unittest

import gi

gi.require_version("Nautilus", "4.0")
from gi.repository import Gio, GLib, GObject, Nautilus  # noqa: E402

LINUX = pathlib.Path(__file__).resolve().parents[2] / "resources" / "linux"
SERVICE_MENU = LINUX / "app.quorvel.Quorvel.send.desktop"
NAMES = ["Отчёт за май.txt", "-rf", "две  пробела", "папка"]


def load_extension():
    spec = importlib.util.spec_from_file_location("quorvel_send", LINUX / "quorvel_send.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


class FileInfo(GObject.Object, Nautilus.FileInfo):
    """What Files hands an extension for each chosen item."""

    def __init__(self, location):
        super().__init__()
        self.location = location

    def do_get_location(self):
        return self.location

    def do_get_uri(self):
        return self.location.get_uri()


class Stub:
    """A `quorvel` first on PATH that writes its arguments, one per line."""

    def __init__(self, folder):
        self.record = folder / "arguments"
        program = folder / "bin" / "quorvel"
        program.parent.mkdir()
        program.write_text(f'#!/bin/sh\nprintf "%s\\n" "$@" > "{self.record}.part"\n'
                           f'mv "{self.record}.part" "{self.record}"\n')
        program.chmod(0o755)
        self.path = f"{program.parent}:{os.environ['PATH']}"

    def arguments(self, timeout=10):
        deadline = time.monotonic() + timeout
        while not self.record.exists():
            if time.monotonic() > deadline:
                raise AssertionError("the stub program was never started")
            time.sleep(0.02)
        return self.record.read_text().splitlines()


class FileManagers(unittest.TestCase):
    def setUp(self):
        self.folder = pathlib.Path(tempfile.mkdtemp())
        self.addCleanup(subprocess.run, ["rm", "-rf", str(self.folder)])
        self.stub = Stub(self.folder)
        self.chosen = []
        for name in NAMES:
            target = self.folder / name
            target.mkdir() if name == "папка" else target.write_text("x")
            self.chosen.append(str(target))

    def test_files_extension_hands_the_chosen_local_files_to_quorvel(self):
        extension = load_extension()
        provider = extension.QuorvelSendMenu()
        self.assertIsInstance(provider, Nautilus.MenuProvider)
        remote = FileInfo(Gio.File.new_for_uri("sftp://host.test/remote.txt"))
        files = [FileInfo(Gio.File.new_for_path(p)) for p in self.chosen] + [remote]
        items = provider.get_file_items(files)
        self.assertEqual([i.props.label for i in items], ["Отправить через Quorvel"])

        old_path = os.environ["PATH"]
        os.environ["PATH"] = self.stub.path
        try:
            items[0].activate()
        finally:
            os.environ["PATH"] = old_path
        self.assertEqual(self.stub.arguments(), self.chosen)

    def test_files_extension_offers_nothing_without_a_local_file(self):
        provider = load_extension().QuorvelSendMenu()
        self.assertEqual(provider.get_file_items([]), [])
        self.assertEqual(provider.get_file_items([FileInfo(Gio.File.new_for_uri("sftp://host.test/a"))]), [])

    def test_files_extension_survives_a_missing_program(self):
        provider = load_extension().QuorvelSendMenu()
        items = provider.get_file_items([FileInfo(Gio.File.new_for_path(self.chosen[0]))])
        old_path = os.environ["PATH"]
        os.environ["PATH"] = str(self.folder / "nowhere")
        try:
            items[0].activate()  # must not raise into Files
        finally:
            os.environ["PATH"] = old_path

    def test_dolphin_service_menu_is_valid_and_runs_quorvel_with_the_files(self):
        check = subprocess.run(["desktop-file-validate", str(SERVICE_MENU)], capture_output=True, text=True)
        self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
        self.assertEqual(check.stdout + check.stderr, "")

        entry = GLib.KeyFile()
        entry.load_from_file(str(SERVICE_MENU), GLib.KeyFileFlags.NONE)
        self.assertEqual(entry.get_string("Desktop Action send", "Name"), "Отправить через Quorvel")
        types = entry.get_string_list("Desktop Entry", "MimeType")
        self.assertEqual(set(types), {"application/octet-stream", "inode/directory"})
        # %F is the chosen files, each its own argument, as KIO expands it.
        command = []
        for word in shlex.split(entry.get_string("Desktop Action send", "Exec")):
            command += self.chosen if word == "%F" else [word]
        self.assertEqual(command[0], "quorvel")
        subprocess.run(command, check=True, env={**os.environ, "PATH": self.stub.path})
        self.assertEqual(self.stub.arguments(), self.chosen)


if __name__ == "__main__":
    unittest.main()
