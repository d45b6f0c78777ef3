"""«Отправить через Quorvel» in the context menu of GNOME Files.

Loaded by Nautilus through nautilus-python. The chosen files and folders go
to Quorvel the way `quorvel FILE...` hands them over: to the running program
if there is one, else to a new one. Only files with a local path can be
sent; the entry is not shown when none of the chosen files has one.
"""
import sys

import gi

gi.require_version("Nautilus", "4.0")
from gi.repository import GLib, GObject, Nautilus  # noqa: E402

PROGRAM = "quorvel"
LABEL = "Отправить через Quorvel"


def command_for(files):
    """The command that hands the files over, or None when none is local.

    The paths are absolute, so none of them can be taken for an option."""
    paths = []
    for info in files:
        location = info.get_location()
        path = location.get_path() if location is not None else None
        if path:
            paths.append(path)
    return [PROGRAM, *paths] if paths else None


class QuorvelSendMenu(GObject.GObject, Nautilus.MenuProvider):
    def get_file_items(self, files):
        command = command_for(files)
        if command is None:
            return []
        item = Nautilus.MenuItem(name="QuorvelSendMenu::send", label=LABEL, icon="quorvel")
        item.connect("activate", self.send, command)
        return [item]

    @staticmethod
    def send(_item, command):
        # Spawned without waiting and reaped by GLib: Files never blocks on it.
        try:
            GLib.spawn_async(command, flags=GLib.SpawnFlags.SEARCH_PATH)
        except GLib.Error as error:
            print(f"{PROGRAM}: {error.message}", file=sys.stderr)
