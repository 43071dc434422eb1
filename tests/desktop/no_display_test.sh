#!/usr/bin/env bash
# Runs the built program where no display can be reached, as from a terminal over ssh or from
# a script: it must say so in one line on standard error and end with status 1, print nothing
# on standard output, dump no core and leave nothing in its working folder or in TMPDIR. Qt's
# own lines (its advice to reinstall among them) must not appear. With QT_QPA_PLATFORM naming
# a platform other than X11 and Wayland, the program leaves the matter to Qt.
#
# Usage: no_display_test.sh PROGRAM CASE
#   no_display_unset          neither DISPLAY nor WAYLAND_DISPLAY set
#   no_display_dead_x         DISPLAY names an X display no server has
#   no_display_stale_wayland  WAYLAND_DISPLAY names a socket file nothing listens on
#   no_display_both_dead      both of the last two
#   no_display_other_platform QT_QPA_PLATFORM names a platform that is not there: Qt's own
#                             message, not the program's line
set -euo pipefail
PROGRAM=$(realpath -- "$1")
CASE=$2
WORK=$(mktemp -d "${TMPDIR:-/tmp}/cuewright-no-display-XXXXXX")
trap 'rm -rf "$WORK"' EXIT
fail() {
    echo "FAIL ($CASE): $*" >&2
    for stream in stdout stderr; do
        echo "--- $stream:" >&2
        head -c 2000 "$WORK/$stream" >&2 || true
    done
    exit 1
}

# An X display number nothing listens on, neither its socket file nor its abstract socket.
free_x_display() {
    local number
    for ((number = 555; number < 655; number++)); do
        if [ ! -e "/tmp/.X11-unix/X$number" ] && [ ! -e "/tmp/.X$number-lock" ] &&
            ! grep -q "@/tmp/.X11-unix/X$number\$" /proc/net/unix; then
            echo ":$number"
            return
        fi
    done
    fail "no free X display number"
}

mkdir "$WORK/run" "$WORK/tmp" "$WORK/home" "$WORK/runtime"
chmod 700 "$WORK/runtime"
# A socket file left by a compositor that has gone: bound, then closed without being removed.
perl -MSocket -e 'socket(my $s, AF_UNIX, SOCK_STREAM, 0) or die $!;
    bind($s, pack_sockaddr_un($ARGV[0])) or die $!;' "$WORK/runtime/wayland-7"
[ -S "$WORK/runtime/wayland-7" ] || fail "no stale socket file"

DEAD_X=$(free_x_display)
ENVIRONMENT=(-u DISPLAY -u WAYLAND_DISPLAY -u WAYLAND_SOCKET -u QT_QPA_PLATFORM
    -u XDG_SESSION_TYPE -u QT_QPA_PLATFORMTHEME -u XAUTHORITY HOME="$WORK/home"
    XDG_RUNTIME_DIR="$WORK/runtime" TMPDIR="$WORK/tmp" LANG=C.UTF-8)
PREFIX="cuewright: no display to show the dialogs on"
STATUS=1
case $CASE in
    no_display_unset) LINE="$PREFIX (DISPLAY and WAYLAND_DISPLAY are unset)" ;;
    no_display_dead_x)
        ENVIRONMENT+=(DISPLAY="$DEAD_X")
        LINE="$PREFIX (the X display $DEAD_X does not answer and WAYLAND_DISPLAY is unset)"
        ;;
    no_display_stale_wayland)
        ENVIRONMENT+=(WAYLAND_DISPLAY=wayland-7)
        LINE="$PREFIX (DISPLAY is unset and the Wayland display wayland-7 does not answer)"
        ;;
    no_display_both_dead)
        ENVIRONMENT+=(DISPLAY="$DEAD_X" WAYLAND_DISPLAY=wayland-7)
        LINE="$PREFIX (the X display $DEAD_X does not answer and the Wayland display"
        LINE+=" wayland-7 does not answer)"
        ;;
    no_display_other_platform)
        ENVIRONMENT+=(QT_QPA_PLATFORM=no-such-platform)
        LINE=
        ;;
    *) fail "no such case" ;;
esac

# A core file would land in the working folder (where the kernel's pattern says "core"), so
# the limit is raised; an abort would also show in the status. Qt, which aborts where it has
# no platform, is let dump none.
CORE_LIMIT=unlimited
[ -n "$LINE" ] || CORE_LIMIT=0
status=0
(cd "$WORK/run" && ulimit -c "$CORE_LIMIT" 2>/dev/null || true
    exec env "${ENVIRONMENT[@]}" "$PROGRAM") \
    >"$WORK/stdout" 2>"$WORK/stderr" </dev/null || status=$?
echo "status $status; standard error: $(head -c 600 "$WORK/stderr")"

if [ -z "$LINE" ]; then
    # Left to Qt, which gives up on a platform it does not have with its own words.
    ! grep -qF "$PREFIX" "$WORK/stderr" || fail "the program judged the platform itself"
    grep -qF no-such-platform "$WORK/stderr" || fail "Qt did not try the platform named"
    [ "$status" -ne 0 ] || fail "status 0 without a platform"
    exit 0
fi
[ "$status" -eq "$STATUS" ] || fail "exit status $status, not $STATUS"
printf '%s\n' "$LINE" >"$WORK/expected"
cmp -s "$WORK/stderr" "$WORK/expected" || fail "standard error is not exactly \"$LINE\""
[ ! -s "$WORK/stdout" ] || fail "standard output is not empty"
[ -z "$(ls -A "$WORK/run")" ] || fail "left in the working folder: $(ls -A "$WORK/run")"
[ -z "$(ls -A "$WORK/tmp")" ] || fail "left in TMPDIR: $(ls -A "$WORK/tmp")"
[ -z "$(ls -A "$WORK/home")" ] || fail "left in the home folder: $(ls -A "$WORK/home")"
echo "PASS ($CASE)"
