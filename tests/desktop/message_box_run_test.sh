#!/usr/bin/env bash
# Runs the built program on an X server of its own, with its standard output sent to one
# place or another, and checks whether it shows its line in a message box as well (there
# without its leading symbol).
#
# Usage: message_box_run_test.sh PROGRAM CASE
#   dev_null_written     output to /dev/null, a cue sheet written: an Information box shows the
#                        line without its check mark and waits; Return closes it; status 0;
#                        the home folder holds the settings file and nothing else
#   dev_null_no_file     output to /dev/null, the file dialog cancelled: a box with the
#                        no-file line; status 1
#   dev_null_no_notes    output to /dev/null, a file without struck notes: a box with the
#                        warning line; status 1, no cue sheet
#   closed_no_folder     output closed, the folder chooser cancelled: a box with the
#                        no-folder line; status 1
#   socket_written       output to a socket: a box, and the line still reaches the socket
#   regular_file_no_box  output to a file: no box, the program ends by itself; the line is in
#                        the file
#   pipe_no_box          output to a pipe: no box; the line comes through the pipe
#   terminal_no_box      output to a terminal: no box; the line is on the terminal
set -euo pipefail

PROGRAM=$(realpath -- "$1")
CASE=$2
[ -x "$PROGRAM" ] || { echo "FAIL ($CASE): no program at $1" >&2; exit 1; }

X_WORK=$(mktemp -d "${TMPDIR:-/tmp}/cuewright-box-XXXXXX")
HOME_DIR=$X_WORK/home
OUT_DIR="$X_WORK/Cue Sheets"
mkdir -p "$HOME_DIR" "$OUT_DIR"
PROGRAM_PID=
HELPER_PID=

fail() {
    echo "FAIL ($CASE): $*" >&2
    for log in stdout stderr; do
        if [ -f "$X_WORK/$log" ]; then
            echo "--- $log of the program:" >&2
            head -c 4000 "$X_WORK/$log" | od -c | head -n 20 >&2
        fi
    done
    if [ -n "${DISPLAY:-}" ]; then
        echo "--- windows on $DISPLAY:" >&2
        xwininfo -root -tree 2>&1 | head -n 30 >&2 || true
    fi
    exit 1
}

cleanup() {
    x_stop_process "$PROGRAM_PID"
    x_stop_process "$HELPER_PID"
    x_stop_server
    rm -rf "$X_WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

# shellcheck source=../../scripts/lib/x_session.bash
source "$(dirname "$0")/../../scripts/lib/x_session.bash"

x_write_midi "$X_WORK/song.mid" notes
x_write_midi "$X_WORK/silent.mid" silent
x_start_server

# The lines on standard output, and the same in the box, without their symbols.
NO_FILE_LINE="❌ No file selected. Exiting."
NO_FOLDER_LINE="❌ No output folder selected. Exiting."
NO_NOTES_LINE="⚠️ No valid note_on events found."
WRITTEN_LINE="✅ CSV exported: $OUT_DIR/song_timecode.csv"
NO_FILE_BOX="No file selected. Exiting."
NO_FOLDER_BOX="No output folder selected. Exiting."
NO_NOTES_BOX="No valid note_on events found."
WRITTEN_BOX="CSV exported: $OUT_DIR/song_timecode.csv"

# Starts the program in the background, standard output as given by $1:
#   dev-null, closed, file, pipe (through a named pipe read by cat), terminal (script(1)
#   gives it a pseudo-terminal), socket (a socket pair, read by perl into a file).
start_program() {
    local output=$1
    : >"$X_WORK/stdout"
    case $output in
        dev-null) x_clean_env "$HOME_DIR" "$PROGRAM" >/dev/null 2>"$X_WORK/stderr" </dev/null & ;;
        closed) x_clean_env "$HOME_DIR" "$PROGRAM" >&- 2>"$X_WORK/stderr" </dev/null & ;;
        file) x_clean_env "$HOME_DIR" "$PROGRAM" >"$X_WORK/stdout" 2>"$X_WORK/stderr" </dev/null & ;;
        pipe)
            mkfifo "$X_WORK/fifo"
            cat "$X_WORK/fifo" >"$X_WORK/stdout" &
            HELPER_PID=$!
            x_clean_env "$HOME_DIR" "$PROGRAM" >"$X_WORK/fifo" 2>"$X_WORK/stderr" </dev/null &
            ;;
        terminal)
            # script's own output is the terminal's; the program's status becomes script's.
            x_clean_env "$HOME_DIR" script --quiet --return --command "$(printf '%q' "$PROGRAM")" \
                /dev/null >"$X_WORK/stdout" 2>"$X_WORK/stderr"</dev/null &
            ;;
        socket)
            # perl holds one end of the pair as the program's standard output and copies the
            # other end to the file; its status is the program's.
            x_clean_env "$HOME_DIR" perl -MSocket -e '
                my $copy_path = shift @ARGV;
                socketpair(my $mine, my $theirs, AF_UNIX, SOCK_STREAM, PF_UNSPEC) or die $!;
                my $pid = fork() // die $!;
                if ($pid == 0) {
                    close $mine;
                    open(STDOUT, ">&", $theirs) or die $!;
                    exec @ARGV or die $!;
                }
                close $theirs;
                open(my $copy, ">", $copy_path) or die $!;
                binmode $mine; binmode $copy;
                print $copy $_ while <$mine>;
                close $copy;
                waitpid($pid, 0);
                exit($? >> 8);' "$X_WORK/stdout" "$PROGRAM" 2>"$X_WORK/stderr" </dev/null &
            ;;
    esac
    PROGRAM_PID=$!
}

choose_file() {
    x_wait_for_window "$FILE_DIALOG_TITLE" "$PROGRAM_PID"
    x_type_path_and_return "$1"
}

cancel_file_dialog() {
    x_wait_for_window "$FILE_DIALOG_TITLE" "$PROGRAM_PID"
    xdotool key Escape
}

choose_folder() {
    x_wait_for_window "$FOLDER_DIALOG_TITLE" "$PROGRAM_PID"
    x_type_path_and_return "$1"
}

cancel_folder_chooser() {
    x_wait_for_window "$FOLDER_DIALOG_TITLE" "$PROGRAM_PID"
    xdotool key Escape
}

# The box shows exactly $1 as its text (the line less its symbol, which the icon stands for),
# stays open until answered, and Return closes it.
expect_box_and_press_return() {
    local expected=$1
    x_wait_for_window "$MESSAGE_BOX_TITLE" "$PROGRAM_PID"
    local text
    text=$(x_message_box_text "$expected")
    [ "$text" = "$expected" ] || fail "the box shows \"$text\", not \"$expected\""
    # Copying the text left it open: it waits for OK.
    [ -n "$(x_find_window "$MESSAGE_BOX_TITLE")" ] || fail "the box closed by itself"
    kill -0 "$PROGRAM_PID" 2>/dev/null || fail "the program ended with the box open"
    xdotool key Return
}

expect_status() {
    [ "$X_STATUS" -eq "$1" ] || fail "exit status $X_STATUS, not $1"
}

# Standard output held exactly the line (a terminal turns the line feed into CR LF).
expect_output() {
    local expected
    expected=$(printf '%s\n' "$1" | od -c)
    [ "$(od -c <"$X_WORK/stdout")" = "$expected" ] ||
        fail "standard output is not exactly \"$1\" and a line feed"
}

no_cue_sheet() {
    [ -z "$(ls -A "$OUT_DIR")" ] || fail "something was written into the output folder"
}

case $CASE in
    dev_null_written)
        start_program dev-null
        choose_file "$X_WORK/song.mid"
        choose_folder "$OUT_DIR"
        expect_box_and_press_return "$WRITTEN_BOX"
        x_wait_for_exit "$PROGRAM_PID"
        expect_status 0
        [ -s "$OUT_DIR/song_timecode.csv" ] || fail "no cue sheet was written"
        # The box leaves nothing behind in the home folder but the settings file.
        [ "$(ls -A "$HOME_DIR")" = .cuewright_config.json ] ||
            fail "the home folder holds $(ls -A "$HOME_DIR" | tr '\n' ' ')"
        ;;
    dev_null_no_file)
        start_program dev-null
        cancel_file_dialog
        expect_box_and_press_return "$NO_FILE_BOX"
        x_wait_for_exit "$PROGRAM_PID"
        expect_status 1
        ;;
    dev_null_no_notes)
        start_program dev-null
        choose_file "$X_WORK/silent.mid"
        choose_folder "$OUT_DIR"
        expect_box_and_press_return "$NO_NOTES_BOX"
        x_wait_for_exit "$PROGRAM_PID"
        expect_status 1
        no_cue_sheet
        ;;
    closed_no_folder)
        start_program closed
        choose_file "$X_WORK/song.mid"
        cancel_folder_chooser
        expect_box_and_press_return "$NO_FOLDER_BOX"
        x_wait_for_exit "$PROGRAM_PID"
        expect_status 1
        no_cue_sheet
        ;;
    socket_written)
        start_program socket
        choose_file "$X_WORK/song.mid"
        choose_folder "$OUT_DIR"
        expect_box_and_press_return "$WRITTEN_BOX"
        x_wait_for_exit "$PROGRAM_PID"
        expect_status 0
        expect_output "$WRITTEN_LINE"
        ;;
    regular_file_no_box)
        start_program file
        cancel_file_dialog
        x_wait_for_exit "$PROGRAM_PID" no-box
        expect_status 1
        expect_output "$NO_FILE_LINE"
        ;;
    pipe_no_box)
        start_program pipe
        choose_file "$X_WORK/silent.mid"
        choose_folder "$OUT_DIR"
        x_wait_for_exit "$PROGRAM_PID" no-box
        expect_status 1
        x_wait_for_exit "$HELPER_PID"
        expect_output "$NO_NOTES_LINE"
        ;;
    terminal_no_box)
        start_program terminal
        cancel_file_dialog
        x_wait_for_exit "$PROGRAM_PID" no-box
        expect_status 1
        grep -qF -- "$NO_FILE_LINE" "$X_WORK/stdout" || fail "the line did not reach the terminal"
        ;;
    *)
        fail "no such case"
        ;;
esac
echo "PASS ($CASE)"
