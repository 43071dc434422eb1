#!/usr/bin/env bash
# Runs the built program on an X server of its own and answers its two dialogs from the
# keyboard, as a person would. There is no window manager: the pointer is put over each dialog
# once it is on screen and has the keyboard focus, then the keys are typed.
#
# Usage: desktop_run_test.sh PROGRAM CASE
#   choose_file_and_folder   type a MIDI file's path, then a folder's path: the cue sheet is
#                            written there, the folder remembered
#   cancel_file_dialog       Escape in the file dialog: no folder chooser, no settings file;
#                            under C.UTF-8 no Qt translation is loaded
#   cancel_folder_chooser    Escape in the folder chooser: no cue sheet, no settings file
#   remembered_folder        a second run opens the folder chooser at the remembered folder,
#                            so a bare Return writes there
#   arguments_ignored        toolkit options and a file path on the command line change nothing
#   home_holds_only_settings after a run the home folder holds the settings file and nothing else
#   german_desktop           under LANG=de_DE.UTF-8 Qt's German translation is loaded, while the
#                            dialog's title and the outcome line stay as they are
set -euo pipefail
# shellcheck source=../../scripts/lib/x_session.bash
source "$(dirname "$(realpath -- "${BASH_SOURCE[0]}")")/../../scripts/lib/x_session.bash"

PROGRAM=$(realpath -- "$1")
CASE=$2
if [ ! -x "$PROGRAM" ]; then
    echo "FAIL ($CASE): no program at $1" >&2
    exit 1
fi

# Limits for each wait (a dialog to show, the program to end) and for the whole case, the
# latter well below the test's own time limit so that every way out goes through the clean-up
# below. Generous: the machine is shared and may be slow.
STEP_SECONDS=${CUEWRIGHT_DESKTOP_STEP_SECONDS:-90}
LIMIT_SECONDS=${CUEWRIGHT_DESKTOP_LIMIT_SECONDS:-300}
DEADLINE=$((SECONDS + LIMIT_SECONDS))
STEP_DEADLINE=$DEADLINE

FILE_DIALOG_TITLE="Select a MIDI File"
FOLDER_DIALOG_TITLE="Select Folder to Save the CSV File"

WORK=$(mktemp -d "${TMPDIR:-/tmp}/cuewright-desktop-XXXXXX")
HOME_DIR=$WORK/home
OUT_DIR="$WORK/Cue Sheets"
mkdir -p "$HOME_DIR" "$OUT_DIR" "$WORK/runtime"
chmod 700 "$WORK/runtime"

XVFB_PID=
PROGRAM_PID=
WATCHER_PID=
STATUS=

stop_process() {
    local pid=$1
    if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    fi
}

cleanup() {
    stop_process "$WATCHER_PID"
    stop_process "$PROGRAM_PID"
    stop_process "$XVFB_PID"
    rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

fail() {
    echo "FAIL ($CASE): $*" >&2
    if [ -f "$WORK/stdout" ]; then
        echo "--- standard output of the last run:" >&2
        od -c "$WORK/stdout" | head -n 20 >&2
        echo "--- standard error of the last run:" >&2
        head -n 40 "$WORK/stderr" >&2 || true
    fi
    if [ -n "${DISPLAY:-}" ]; then
        echo "--- windows on $DISPLAY:" >&2
        xwininfo -root -tree 2>&1 | head -n 30 >&2 || true
    fi
    exit 1
}

begin_step() {
    STEP_DEADLINE=$((SECONDS + STEP_SECONDS))
    if [ "$STEP_DEADLINE" -gt "$DEADLINE" ]; then
        STEP_DEADLINE=$DEADLINE
    fi
}

check_deadline() {
    if [ "$SECONDS" -ge "$STEP_DEADLINE" ]; then
        fail "out of time while $1"
    fi
}

# A display number drawn at random, tried again when taken: servers of other test runs start
# and stop beside this one (see scripts/lib/x_session.bash).
start_x_server() {
    X_WORK="$WORK"
    x_start_server 1280x1024
}

# Starts the program in the background with the given arguments, in a clean environment whose
# home folder is the test's own, under the locale PROGRAM_LANG.
PROGRAM_LANG=C.UTF-8
start_program() {
    (
        cd "$WORK"
        exec env "${X_UNSET_SESSION[@]}" -u LC_ALL -u LC_MESSAGES -u LANGUAGE \
            LANG="$PROGRAM_LANG" HOME="$HOME_DIR" XDG_RUNTIME_DIR="$WORK/runtime" \
            DISPLAY="$DISPLAY" "$PROGRAM" "$@"
    ) >"$WORK/stdout" 2>"$WORK/stderr" &
    PROGRAM_PID=$!
}

# Waits until the dialog titled $1 is on screen with the keyboard focus, then puts the pointer
# over it (scripts/lib/x_session.bash).
wait_for_dialog() {
    x_wait_for_window "$1" "$PROGRAM_PID"
}

type_path_and_return() {
    x_type_path_and_return "$1"
}

# Waits for the program to end by itself and leaves its exit status in STATUS.
wait_for_exit() {
    begin_step
    while kill -0 "$PROGRAM_PID" 2>/dev/null; do
        if [ -e "$WORK/seen-folder-chooser" ]; then
            fail "the folder chooser was shown"
        fi
        check_deadline "waiting for the program to end"
        sleep 0.2
    done
    STATUS=0
    wait "$PROGRAM_PID" || STATUS=$?
    PROGRAM_PID=
}

# Notes in $WORK/seen-folder-chooser when the folder chooser ever shows, until stopped.
watch_for_folder_chooser() {
    (
        while true; do
            if [ -n "$(xdotool search --name "^${FOLDER_DIALOG_TITLE}\$" 2>/dev/null || true)" ]; then
                touch "$WORK/seen-folder-chooser"
            fi
            sleep 0.1
        done
    ) &
    WATCHER_PID=$!
}

expect_status() {
    if [ "$STATUS" != "$1" ]; then
        fail "exit status $STATUS, expected $1"
    fi
}

# The last run's standard output, byte for byte.
expect_stdout() {
    printf '%s\n' "$1" >"$WORK/expected-stdout"
    if ! cmp -s "$WORK/stdout" "$WORK/expected-stdout"; then
        echo "--- expected standard output:" >&2
        od -c "$WORK/expected-stdout" >&2
        fail "standard output differs"
    fi
}

# File $1 holds exactly the bytes of $2.
expect_file() {
    if [ ! -f "$1" ]; then
        fail "no file $1"
    fi
    printf '%s' "$2" >"$WORK/expected-file"
    if ! cmp -s "$1" "$WORK/expected-file"; then
        echo "--- $1 holds:" >&2
        od -c "$1" | head -n 20 >&2
        echo "--- expected:" >&2
        od -c "$WORK/expected-file" | head -n 20 >&2
        fail "$1 differs"
    fi
}

# The running program has loaded Qt's translation file $1 (Qt maps it into memory), or with
# $1 empty, none.
expect_translation() {
    local loaded
    loaded=$(sed -n 's|.*/translations/\(qtbase_[^/]*\.qm\)$|\1|p' "/proc/$PROGRAM_PID/maps" |
        sort -u | tr '\n' ' ')
    if [ "$loaded" != "${1:+$1 }" ]; then
        fail "Qt translations loaded: \"$loaded\", expected \"$1\""
    fi
}

expect_no_file() {
    if [ -e "$1" ]; then
        fail "$1 exists"
    fi
}

expect_folder_empty() {
    if [ -n "$(ls -A "$1")" ]; then
        fail "$1 is not empty: $(ls -A "$1")"
    fi
}

# Two small MIDI files (format 0, one track each).
# song.mid, 240 ticks per quarter note at the default tempo: notes 36 at 0 s, 38 at 0.5 s,
# 42 at 0.75 s and 36 at 1.0 s.
write_song_mid() {
    printf 'MThd\x00\x00\x00\x06\x00\x00\x00\x01\x00\xf0' >"$1"
    printf 'MTrk\x00\x00\x00\x15' >>"$1"
    printf '\x00\x90\x24\x64\x81\x70\x90\x26\x64\x78\x90\x2a\x64\x78\x90\x24\x64\x00\xff\x2f\x00' >>"$1"
}
SONG_CUE_SHEET=$'#,Name,Start,Color\n1,Lighting,00:00:00:00,40FF80\n2,Hit 1,00:00:00:15,FFFF59\n3,Hit 5,00:00:00:22,FFFF59\n4,Lighting,00:00:01:00,40FF80\n'

# encore.mid, 480 ticks per quarter note: notes 60 at 0 s and 62 at 0.25 s.
write_encore_mid() {
    printf 'MThd\x00\x00\x00\x06\x00\x00\x00\x01\x01\xe0' >"$1"
    printf 'MTrk\x00\x00\x00\x0d' >>"$1"
    printf '\x00\x90\x3c\x64\x81\x70\x90\x3e\x64\x00\xff\x2f\x00' >>"$1"
}
ENCORE_CUE_SHEET=$'#,Name,Start,Color\n1,Lighting,00:00:00:00,40FF80\n2,Hit 1,00:00:00:08,FFFF59\n'

SETTINGS_FILE=$HOME_DIR/.cuewright_config.json
SONG_MID=$WORK/song.mid
ENCORE_MID=$WORK/encore.mid
write_song_mid "$SONG_MID"
write_encore_mid "$ENCORE_MID"

# One whole run that picks song.mid and types OUT_DIR in the folder chooser; $@ are the
# program's arguments.
run_choosing_song_and_folder() {
    start_program "$@"
    wait_for_dialog "$FILE_DIALOG_TITLE"
    type_path_and_return "$SONG_MID"
    wait_for_dialog "$FOLDER_DIALOG_TITLE"
    type_path_and_return "$OUT_DIR"
    wait_for_exit
    expect_status 0
    expect_stdout "✅ CSV exported: $OUT_DIR/song_timecode.csv"
    expect_file "$OUT_DIR/song_timecode.csv" "$SONG_CUE_SHEET"
    expect_file "$SETTINGS_FILE" "{\"last_output_folder\": \"$OUT_DIR\"}"
}

start_x_server

case $CASE in
choose_file_and_folder)
    run_choosing_song_and_folder
    ;;
cancel_file_dialog)
    start_program
    wait_for_dialog "$FILE_DIALOG_TITLE"
    expect_translation ""
    watch_for_folder_chooser
    xdotool key Escape
    wait_for_exit
    stop_process "$WATCHER_PID"
    expect_status 1
    expect_stdout "❌ No file selected. Exiting."
    expect_no_file "$WORK/seen-folder-chooser"
    expect_no_file "$SETTINGS_FILE"
    expect_folder_empty "$OUT_DIR"
    ;;
cancel_folder_chooser)
    start_program
    wait_for_dialog "$FILE_DIALOG_TITLE"
    type_path_and_return "$SONG_MID"
    wait_for_dialog "$FOLDER_DIALOG_TITLE"
    xdotool key Escape
    wait_for_exit
    expect_status 1
    expect_stdout "❌ No output folder selected. Exiting."
    expect_no_file "$SETTINGS_FILE"
    expect_folder_empty "$OUT_DIR"
    expect_no_file "$WORK/song_timecode.csv"
    expect_no_file "$HOME_DIR/song_timecode.csv"
    ;;
remembered_folder)
    run_choosing_song_and_folder
    start_program
    wait_for_dialog "$FILE_DIALOG_TITLE"
    type_path_and_return "$ENCORE_MID"
    wait_for_dialog "$FOLDER_DIALOG_TITLE"
    xdotool key Return
    wait_for_exit
    expect_status 0
    expect_stdout "✅ CSV exported: $OUT_DIR/encore_timecode.csv"
    expect_file "$OUT_DIR/encore_timecode.csv" "$ENCORE_CUE_SHEET"
    expect_file "$OUT_DIR/song_timecode.csv" "$SONG_CUE_SHEET"
    expect_file "$SETTINGS_FILE" "{\"last_output_folder\": \"$OUT_DIR\"}"
    expect_no_file "$HOME_DIR/encore_timecode.csv"
    ;;
arguments_ignored)
    # Were the toolkit to read these, the dialogs would not reach this display (offscreen, or
    # a display that does not exist); were the program to read the path, it would convert
    # encore.mid instead of the file typed in the dialog.
    run_choosing_song_and_folder -platform offscreen -display :65000 --help "$ENCORE_MID"
    expect_no_file "$OUT_DIR/encore_timecode.csv"
    ;;
home_holds_only_settings)
    run_choosing_song_and_folder
    left=$(cd "$HOME_DIR" && find . -mindepth 1 | sort | tr '\n' ' ')
    if [ "$left" != "./.cuewright_config.json " ]; then
        (cd "$HOME_DIR" && find . -mindepth 1 -type f ! -name .cuewright_config.json \
            -exec sh -c 'echo "--- $1:"; head -c 400 "$1"; echo' sh {} \;) >&2
        fail "the run left more than its settings file in the home folder: $left"
    fi
    ;;
german_desktop)
    # The title is looked for exactly as it is in every language.
    PROGRAM_LANG=de_DE.UTF-8
    start_program
    wait_for_dialog "$FILE_DIALOG_TITLE"
    expect_translation qtbase_de.qm
    xdotool key Escape
    wait_for_exit
    expect_status 1
    expect_stdout "❌ No file selected. Exiting."
    ;;
*)
    fail "unknown case"
    ;;
esac

echo "PASS ($CASE)"
