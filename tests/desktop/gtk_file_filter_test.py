"""The file dialog's pattern, put to the installed GTK 3's own matcher (Gtk.FileFilter), which
is what judges it in GTK's file chooser: every case of .mid is listed, .midi and other files
are not.

Usage: gtk_file_filter_test.py PATTERN_PROGRAM   (the program prints the pattern)
"""
import subprocess
import sys

import gi

gi.require_version("Gtk", "3.0")
from gi.repository import Gtk  # noqa: E402

LISTED = {
    "song.mid": True,
    "LOUD.MID": True,
    "Song.Mid": True,
    "take.midi": False,
    "notes.txt": False,
}


def main():
    pattern = subprocess.run([sys.argv[1]], check=True, capture_output=True,
                             text=True).stdout.rstrip("\n")
    # Qt hands GTK each pattern between the filter's parentheses; there is one.
    if not pattern or " " in pattern:
        sys.exit(f"FAIL: not one pattern: {pattern!r}")
    gtk_filter = Gtk.FileFilter()
    gtk_filter.add_pattern(pattern)
    failures = []
    for name, expected in LISTED.items():
        info = Gtk.FileFilterInfo()
        info.contains = Gtk.FileFilterFlags.DISPLAY_NAME
        info.display_name = name
        verdict = gtk_filter.filter(info)
        print(f"{pattern} {name}: {'listed' if verdict else 'hidden'}")
        if verdict != expected:
            failures.append(f"{name} {'listed' if verdict else 'hidden'}")
    if failures:
        sys.exit(f"FAIL: GTK's matcher with {pattern}: {', '.join(failures)}")


main()
