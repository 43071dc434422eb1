#!/usr/bin/env python3
"""Checks the bundle's Info.plist as CMake fills it in on a Mac: it parses as a property list
and names the bundle's identifier, program, versions and icon.

    info_plist_test.py INFO_PLIST VERSION ICON_FOLDER
"""
import plistlib
import re
import sys
import xml.parsers.expat
from pathlib import Path


def problems(plist_path, version, icon_folder):
    try:
        with open(plist_path, "rb") as plist_file:
            info = plistlib.load(plist_file)
    except (OSError, ValueError, plistlib.InvalidFileException,
            xml.parsers.expat.ExpatError) as error:
        return [f"{plist_path} is no property list: {error}"]
    expected = {
        "CFBundleIdentifier": "app.cuewright.Cuewright",
        "CFBundleExecutable": "Cuewright",
        "CFBundleName": "Cuewright",
        "CFBundlePackageType": "APPL",
        "CFBundleShortVersionString": version,
        "CFBundleVersion": version,
        "CFBundleIconFile": "cuewright.icns",
    }
    found = [
        f"{key} is {info.get(key)!r}, not {value!r}"
        for key, value in expected.items()
        if info.get(key) != value
    ]
    found += [
        f"{key} is left unfilled: {value!r}"
        for key, value in info.items()
        if isinstance(value, str) and re.search(r"\$\{|@\w+@", value)
    ]
    icon = Path(icon_folder) / str(info.get("CFBundleIconFile"))
    if not icon.is_file():
        found.append(f"the icon {icon} is missing")
    return found


def main():
    plist_path, version, icon_folder = sys.argv[1:]
    found = problems(plist_path, version, icon_folder)
    for problem in found:
        print(f"{plist_path}: {problem}", file=sys.stderr)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
