"""A stand-in for the desktop's file manager, for the tests of the success box's "Show in
Folder": owns org.freedesktop.FileManager1 on the session bus (DBUS_SESSION_BUS_ADDRESS) and
records each call of that interface instead of showing anything.

Usage: file_manager_stand_in.py RECORD

Each call appends one line to RECORD: the method's name and its URIs, separated by spaces
(the startup id is left out). For each file: URI of call N it copies what the file held at the
moment of the call to RECORD.N.M (M the URI's number, from 1), so that a test can tell whether
the file was complete when the call came. Messages are handled one at a time, in the order
they came, and org.freedesktop.DBus.Peer.Ping is answered in that order too: once it answers,
every call sent to it before has been recorded. Ends with its bus.
"""

import sys
import urllib.parse

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

NAME = "org.freedesktop.FileManager1"
PATH = "/org/freedesktop/FileManager1"


class FileManager(dbus.service.Object):
    def __init__(self, bus, record):
        super().__init__(bus, PATH)
        self.record = record
        self.calls = 0

    def note(self, method, uris):
        self.calls += 1
        for number, uri in enumerate(uris, start=1):
            if uri.startswith("file://"):
                path = urllib.parse.unquote_to_bytes(uri[len("file://"):])
                try:
                    with open(path, "rb") as item:
                        content = item.read()
                except OSError:
                    continue
                with open(f"{self.record}.{self.calls}.{number}", "wb") as copy:
                    copy.write(content)
        with open(self.record, "a", encoding="utf-8") as record:
            record.write(" ".join([method, *uris]) + "\n")

    @dbus.service.method(NAME, in_signature="ass", out_signature="")
    def ShowItems(self, uris, startup_id):
        self.note("ShowItems", uris)

    @dbus.service.method(NAME, in_signature="ass", out_signature="")
    def ShowFolders(self, uris, startup_id):
        self.note("ShowFolders", uris)

    @dbus.service.method(NAME, in_signature="ass", out_signature="")
    def ShowItemProperties(self, uris, startup_id):
        self.note("ShowItemProperties", uris)


def main():
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    manager = FileManager(bus, sys.argv[1])
    name = dbus.service.BusName(NAME, bus, do_not_queue=True)
    GLib.MainLoop().run()
    del name, manager


if __name__ == "__main__":
    main()
