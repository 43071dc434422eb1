#!/usr/bin/env bash
# The built program stopped by the user's own choice or by a signal, on the routes a desktop
# user takes: Qt's own dialogs on a bare X server (desktop_*), GTK's in a GNOME session
# (gnome_*), and sway, headless (wayland_*). Sourcing scripts/lib/x_session.bash and
# scripts/lib/wayland_session.bash.
#
# Usage: user_stops_test.sh PROGRAM CASE
#   *_cancels_no_box           standard output a socket, as from a launcher that logs it: the
#                              file dialog cancelled, then the folder chooser, then the
#                              progress window of a file of 24M notes (Space on its Cancel on
#                              Qt's route, Escape on GTK's, the compositor closing it on
#                              sway): each run ends with status 1 and its line on the socket,
#                              and no message box comes up after the user's choice. On sway the
#                              progress window floats, at a size well below the output's.
#   desktop_signal_at_dialogs  SIGTERM, SIGINT and SIGHUP, each sent while the file dialog is
#                              up and while the folder chooser is: the run ends by that
#                              signal, and the temporary folder (TMPDIR) and the home folder
#                              hold nothing afterwards
set -euo pipefail
LIB=$(dirname "$(realpath -- "${BASH_SOURCE[0]}")")/../../scripts/lib
# shellcheck source=../../scripts/lib/x_session.bash
source "$LIB/x_session.bash"
# shellcheck source=../../scripts/lib/wayland_session.bash
source "$LIB/wayland_session.bash"

CASE=${2:-}
ROUTE=${CASE%%_*}
APP_ID=app.cuewright.Cuewright
if [ "$ROUTE" = wayland ]; then
    w_make_work
else
    X_WORK=$(mktemp -d "${TMPDIR:-/tmp}/cuewright-stops-XXXXXX")
fi
PROGRAM_PID=

fail() {
    echo "FAIL ($CASE): $*" >&2
    local stream
    for stream in stdout stderr; do
        [ ! -f "$X_WORK/$stream" ] || { echo "--- $stream:" && head -c 2000 "$X_WORK/$stream"; } >&2
    done
    [ -z "$W_SWAY_PID" ] || w_run swaymsg -r -t get_tree 2>&1 |
        jq -c '.. | objects | select(.app_id?) | {name, app_id, type, rect}' >&2 || true
    exit 1
}
cleanup() {
    # The program itself, under the socket's reader, and then the reader.
    [ -z "$PROGRAM_PID" ] || x_child_processes "$PROGRAM_PID" | xargs -r kill 2>/dev/null || true
    x_stop_process "$PROGRAM_PID"
    w_stop_compositor
    x_stop_server
    rm -rf "$X_WORK"
}
trap 'exit 130' INT TERM HUP
trap cleanup EXIT
# No wait of the session's goes past this (x_check_time), before CTest's own limit.
export X_DEADLINE=$((SECONDS + ${CUEWRIGHT_DESKTOP_LIMIT_SECONDS:-300}))

[ -x "${1:-}" ] || fail "no program at ${1:-(none given)}"
PROGRAM=$(realpath -- "$1")
HOME_DIR=$X_WORK/home
OUT_DIR=$X_WORK/out
TEMP_DIR=$X_WORK/tmp
mkdir -p "$HOME_DIR" "$OUT_DIR" "$TEMP_DIR"
if [ "$ROUTE" = wayland ]; then
    mkdir "$X_WORK/bin"
    cp -- "$PROGRAM" "$X_WORK/bin/cuewright"
    PROGRAM=$X_WORK/bin/cuewright
fi
cd "$X_WORK"
x_write_midi "$X_WORK/song.mid" notes

ROUTE_ENV=()
case $ROUTE in
    gnome)
        x_start_server
        ROUTE_ENV=(XDG_CURRENT_DESKTOP=GNOME)
        ;;
    wayland)
        w_start_session "$HOME_DIR"
        ROUTE_ENV=(WAYLAND_DISPLAY="$W_WAYLAND_DISPLAY" QT_QPA_PLATFORM=wayland)
        ;;
    *) x_start_server ;;
esac

# Starts the program with its standard output $1: a socket (a socket pair whose other end
# python copies into the stdout file; python's status is the program's) or the stdout file.
# A signal's default action is given back for SIGINT, which bash leaves ignored in a program
# it starts in the background.
start_program() {
    x_clean_env "$HOME_DIR"
    local run=("${X_ENV[@]}" "${ROUTE_ENV[@]}" TMPDIR="$TEMP_DIR")
    : >"$X_WORK/stdout"
    # On sway the program runs as the session's user, who is given what was written here.
    [ "$ROUTE" != wayland ] || w_give_work
    if [ "$1" = socket ]; then
        "${run[@]}" python3 -c 'import socket, subprocess, sys
ours, theirs = socket.socketpair()
program = subprocess.Popen(sys.argv[2:], stdout=theirs)
theirs.close()
with open(sys.argv[1], "wb") as copy:
    copy.write(ours.makefile("rb").read())
sys.exit(program.wait())' "$X_WORK/stdout" "$PROGRAM" 2>"$X_WORK/stderr" </dev/null &
    else
        "${run[@]}" perl -e '$SIG{INT} = "DEFAULT"; exec { $ARGV[0] } "cuewright"' "$PROGRAM" \
            >"$X_WORK/stdout" 2>"$X_WORK/stderr" </dev/null &
    fi
    PROGRAM_PID=$!
}

# Waits for the window titled $1 (on sway, one of the program's app id).
wait_for_window() {
    case $ROUTE in
        wayland) w_wait_for_window "$1" "$PROGRAM_PID" "$APP_ID" ;;
        *) x_wait_for_window "$1" "$PROGRAM_PID" ;;
    esac
}

# Answers the window titled $1, which the answer closes: with $2 = key, the key $3 (Return,
# Escape); with $2 = path, the path $3 typed, then Return.
answer_window() {
    case $ROUTE:$2 in
        wayland:key) w_press_until_gone "$1" "$PROGRAM_PID" "$3" ;;
        wayland:path) w_type_path_and_return "$1" "$PROGRAM_PID" "$3" ;;
        *:key) xdotool key "$3" ;;
        *) x_type_path_and_return "$3" ;;
    esac
}

# Waits for the program to end with status 1 and exactly the line $1 on its standard output,
# no window titled as the message box coming up meanwhile.
expect_stop_without_box() {
    local began=$SECONDS
    while kill -0 "$PROGRAM_PID" 2>/dev/null; do
        if [ "$ROUTE" = wayland ]; then
            [ "$(w_count_windows "$MESSAGE_BOX_TITLE")" -eq 0 ] ||
                fail "a window \"$MESSAGE_BOX_TITLE\" came up after the user's own choice"
            w_check_compositor
        else
            [ -z "$(x_find_window "$MESSAGE_BOX_TITLE")" ] ||
                fail "a window \"$MESSAGE_BOX_TITLE\" came up after the user's own choice"
            x_check_server
        fi
        x_check_time "$began" "waiting for the program to end"
        sleep 0.2
    done
    X_STATUS=0
    wait "$PROGRAM_PID" || X_STATUS=$?
    PROGRAM_PID=
    [ "$X_STATUS" -eq 1 ] || fail "exit status $X_STATUS, not 1"
    printf '%s\n' "$1" >"$X_WORK/expected"
    cmp -s "$X_WORK/stdout" "$X_WORK/expected" ||
        fail "standard output is not exactly \"$1\" and a line feed"
    echo "status 1, \"$1\", no box"
}

# On sway: the progress window is a floating one, well below the output's size.
expect_progress_window_floats() {
    local tree floating output
    tree=$(w_run swaymsg -r -t get_tree)
    floating=$(jq -c --arg app_id "$APP_ID" '[.. | objects | select(.type? == "floating_con"
        and .app_id? == $app_id and .name? == "Cuewright") | .rect] | first // empty' \
        <<<"$tree")
    output=$(jq -c '[.. | objects | select(.type? == "output" and .name? != "__i3")
        | .rect] | first' <<<"$tree")
    echo "the progress window: $floating, the output: $output"
    [ -n "$floating" ] || fail "the progress window is not floating"
    jq -e --argjson output "$output" '.width * 2 < $output.width and
        .height * 2 < $output.height' <<<"$floating" >/dev/null ||
        fail "the progress window ($floating) is not well below the output's size ($output)"
}

case $CASE in
    *_cancels_no_box)
        start_program socket
        wait_for_window "$FILE_DIALOG_TITLE"
        answer_window "$FILE_DIALOG_TITLE" key Escape
        expect_stop_without_box "❌ No file selected. Exiting."

        start_program socket
        wait_for_window "$FILE_DIALOG_TITLE"
        answer_window "$FILE_DIALOG_TITLE" path "$X_WORK/song.mid"
        wait_for_window "$FOLDER_DIALOG_TITLE"
        answer_window "$FOLDER_DIALOG_TITLE" key Escape
        expect_stop_without_box "❌ No output folder selected. Exiting."

        # The window shares its title with the box: the box would come after it has gone.
        x_write_many_notes_midi "$X_WORK/big.mid" 24000000
        printf '{"last_output_folder": "%s"}' "$OUT_DIR" >"$HOME_DIR/.cuewright_config.json"
        start_program socket
        wait_for_window "$FILE_DIALOG_TITLE"
        answer_window "$FILE_DIALOG_TITLE" path "$X_WORK/big.mid"
        wait_for_window "$FOLDER_DIALOG_TITLE"
        answer_window "$FOLDER_DIALOG_TITLE" key Return
        wait_for_window "$MESSAGE_BOX_TITLE"
        case $ROUTE in
            wayland)
                expect_progress_window_floats
                w_run swaymsg -q "[app_id=\"$APP_ID\" title=\"^$MESSAGE_BOX_TITLE\$\"] kill" ||
                    fail "sway could not close the progress window"
                w_wait_for_count "$MESSAGE_BOX_TITLE" 0 "closing the progress window" \
                    "$PROGRAM_PID"
                ;;
            gnome) xdotool key Escape ;;
            *) xdotool key space ;;
        esac
        if [ "$ROUTE" != wayland ]; then
            began=$SECONDS
            while [ -n "$(x_find_window "$MESSAGE_BOX_TITLE")" ] &&
                kill -0 "$PROGRAM_PID" 2>/dev/null; do
                x_check_time "$began" "waiting for the progress window to go"
                sleep 0.1
            done
        fi
        expect_stop_without_box "❌ Conversion cancelled."
        [ -z "$(ls -A "$OUT_DIR")" ] || fail "the cancelled run left: $(ls -A "$OUT_DIR")"
        ;;
    desktop_signal_at_dialogs)
        for dialog in "$FILE_DIALOG_TITLE" "$FOLDER_DIALOG_TITLE"; do
            for signal in TERM INT HUP; do
                start_program file
                wait_for_window "$FILE_DIALOG_TITLE"
                if [ "$dialog" = "$FOLDER_DIALOG_TITLE" ]; then
                    answer_window "$FILE_DIALOG_TITLE" path "$X_WORK/song.mid"
                    wait_for_window "$FOLDER_DIALOG_TITLE"
                fi
                kill -s "$signal" "$PROGRAM_PID"
                x_wait_for_exit "$PROGRAM_PID"
                PROGRAM_PID=
                number=$(kill -l "$signal")
                [ "$X_STATUS" -eq $((128 + number)) ] ||
                    fail "SIG$signal at \"$dialog\": status $X_STATUS, not $((128 + number))"
                [ -z "$(ls -A "$TEMP_DIR")" ] ||
                    fail "SIG$signal at \"$dialog\" left in TMPDIR: $(ls -A "$TEMP_DIR")"
                x_stop_bus
                [ -z "$(ls -A "$HOME_DIR")" ] ||
                    fail "SIG$signal at \"$dialog\" left in the home folder: $(ls -A "$HOME_DIR")"
                echo "SIG$signal at \"$dialog\": status $X_STATUS, nothing left"
            done
        done
        ;;
    *) fail "no such case" ;;
esac
echo "PASS ($CASE)"
