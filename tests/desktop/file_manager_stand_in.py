"""A stand-in for the desktop's file manager, for the tests of the success box's "Show in
Folder": owns org.freedesktop.FileManager1 on the session bus (DBUS_SESSION_BUS_ADDRESS) and
records each call of that interface instead of showing anything.

Usage: file_manager_stand_in.py [--delay SECONDS] [--no-answer] RECORD

  --delay SECONDS  connects to the bus, then waits that long before it takes the name, as a
                   file manager that the bus starts takes a while to start up
  --no-answer      records each call but never answers it, as a file manager that hangs

Each call appends one line to RECORD: the method's name and its URIs, separated by spaces
(the startup id is left out). For each file: URI of call N it copies what the file held at the
moment of the call to RECORD.N.M (M the URI's number, from 1), so that a test can tell whether
the file was complete when the call came. A call is answered once it is recorded, so a caller
that has the answer finds the record whole. Ends with its bus.
"""

import argparse
import time
import urllib.parse

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

NAME = "org.freedesktop.FileManager1"
PATH = "/org/freedesktop/FileManager1"


class FileManager(dbus.service.Object):
    def __init__(self, bus, record, answers):
        super().__init__(bus, PATH)
        self.record = record
        self.answers = answers
        self.calls = 0

    # Records the call, then answers it with nothing (as the interface's methods do), or does
    # not answer at all.
    def note(self, method, uris, answer):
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
        if self.answers:
            answer()

    @dbus.service.method(NAME, in_signature="ass", out_signature="",
                         async_callbacks=("answer", "error"))
    def ShowItems(self, uris, startup_id, answer, error):
        self.note("ShowItems", uris, answer)

    @dbus.service.method(NAME, in_signature="ass", out_signature="",
                         async_callbacks=("answer", "error"))
    def ShowFolders(self, uris, startup_id, answer, error):
        self.note("ShowFolders", uris, answer)

    @dbus.service.method(NAME, in_signature="ass", out_signature="",
                         async_callbacks=("answer", "error"))
    def ShowItemProperties(self, uris, startup_id, answer, error):
        self.note("ShowItemProperties", uris, answer)


def main():
    arguments = argparse.ArgumentParser()
    arguments.add_argument("--delay", type=float, default=0)
    arguments.add_argument("--no-answer", action="store_true")
    arguments.add_argument("record")
    options = arguments.parse_args()
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    manager = FileManager(bus, options.record, not options.no_answer)
    time.sleep(options.delay)
    name = dbus.service.BusName(NAME, bus, do_not_queue=True)
    GLib.MainLoop().run()
    del name, manager


if __name__ == "__main__":
    main()
