#!/usr/bin/env bash
# Runs a command on an X server and a session bus of its own (Xvfb, dbus-daemon) with Qt's X11
# platform, outside any desktop environment (no platform theme asked for, none to guess from
# the session), as on a bare X server: there Qt has no dialogs of the desktop's to offer and
# shows its own. Under C.UTF-8.
#
# Usage: on_bare_x_server.sh HOME COMMAND [ARGUMENT...]   ends with the command's status
set -euo pipefail
HOME_DIR=$1
shift

X_WORK=$(mktemp -d "${TMPDIR:-/tmp}/cuewright-bare-x-XXXXXX")
fail() {
    echo "FAIL (bare X server): $*" >&2
    exit 1
}
cleanup() {
    x_stop_server
    rm -rf "$X_WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

# shellcheck source=../../scripts/lib/x_session.bash
source "$(dirname "$0")/../../scripts/lib/x_session.bash"

mkdir -p "$HOME_DIR"
x_start_server
x_clean_env "$HOME_DIR"
status=0
"${X_ENV[@]}" QT_QPA_PLATFORM=xcb "$@" || status=$?
# A failure because the server went away says so.
[ "$status" -eq 0 ] || x_check_server
exit "$status"
