#!/usr/bin/env bash
# Runs the built program on an X server and a session bus of its own and answers its dialogs
# from the keyboard, as a person would (scripts/lib/x_session.bash), with its standard output
# sent to one place or another. Checks the line, the exit status, the files the run leaves,
# the message box it shows when its output reaches no one (there the line without its leading
# symbol), and that each dialog is the one of the route the case means: Qt's own, as outside
# any desktop environment, and GTK's for the GNOME case. The wayland_* cases run it on a
# Wayland compositor of its own instead (scripts/lib/wayland_session.bash), through Qt's
# wayland platform.
#
# Usage: desktop_run_test.sh PROGRAM CASE
#  Output to a file:
#   desktop_choose_file_and_folder    type a MIDI file's path, then a folder's path: the cue
#                                     sheet is written there, the folder remembered
#   desktop_cancel_file_dialog        Escape in the file dialog: no folder chooser, no settings
#                                     file; under C.UTF-8 no Qt translation is loaded
#   desktop_cancel_folder_chooser     Escape in the folder chooser: no cue sheet, no settings
#                                     file
#   desktop_remembered_folder         a second run opens the folder chooser at the remembered
#                                     folder, so a bare Return writes there
#   desktop_arguments_ignored         toolkit options and a file path on the command line
#                                     change nothing
#   desktop_home_holds_only_settings  after a run the home folder holds the settings file and
#                                     nothing else
#   desktop_german_desktop            under LANG=de_DE.UTF-8 Qt's German translation is loaded,
#                                     while the dialog's title and the outcome line stay as
#                                     they are
#   desktop_gnome_gtk_dialogs         on a GNOME desktop, GTK's dialogs through Qt's platform
#                                     theme: an upper-case LOUD.MID's path typed (GTK matches
#                                     the filter by case), the folder chooser opens
#                                     at the remembered folder and a bare Return writes there;
#                                     the home folder holds the settings file and otherwise at
#                                     most the desktop's own recent-files list and settings
#  Where the output goes, and the message box:
#   message_box_dev_null_written      output to /dev/null, a cue sheet written: an Information
#                                     box shows the line without its check mark and waits;
#                                     Return closes it; status 0; the home folder holds the
#                                     settings file and nothing else
#   message_box_dev_null_no_file      output to /dev/null, the file dialog cancelled: no box
#                                     after the user's own choice; status 1
#   message_box_dev_null_no_notes     output to /dev/null, a file without struck notes: a box
#                                     with the warning line; status 1, no cue sheet
#   message_box_closed_no_folder      output closed, the folder chooser cancelled: no box;
#                                     status 1
#   message_box_socket_written        output to a socket: a box, and the line still reaches
#                                     the socket
#   message_box_regular_file_no_box   output to a file: no box, the program ends by itself;
#                                     the line is in the file
#   message_box_pipe_no_box           output to a pipe: no box; the line comes through the pipe
#   message_box_terminal_no_box       output to a terminal: no box; the line is on the terminal
#   message_box_pipe_gone_no_box      output to a pipe whose reader has gone, a cue sheet
#                                     written: no box; status 0, not death by SIGPIPE; standard
#                                     error says the line was not written, and why
#   message_box_dev_full_written      output to /dev/full: the box after a written cue sheet;
#                                     status 0; standard error says the line was not written
#  The progress window, on Qt's own route (desktop_progress_window), GTK's in a GNOME session
#  (gnome_progress_window) and sway (wayland_progress_window), with the output to a file and
#  the folder chooser's bare Return taking the remembered folder:
#   *progress_window                  a small file: no window titled "Cuewright" while it
#                                     converts; a file of 24M notes: the progress window comes
#                                     up within the delay and a margin (on X of the program's
#                                     class), and Cancel there (space on the focused button
#                                     on Qt's route, Escape on GTK's, sway closing the window
#                                     on sway) ends the run with the
#                                     cancelled line and status 1, the old sheet as it was, no
#                                     temporary file, the folder remembered; the same file
#                                     left alone: the window comes up, then the success line
#                                     and the whole sheet
#   desktop_progress_window_signals   SIGINT, SIGTERM and SIGHUP, each sent while the progress
#                                     window is up: the run ends by that signal, the old sheet
#                                     as it was, no temporary file
#  On Wayland (sway, headless), every window an xdg-shell one with the app id
#  app.cuewright.Cuewright:
#   wayland_choose_file_and_folder    typed paths: the cue sheet, the settings file, the line
#   wayland_remembered_folder         a second run's bare Return writes to the remembered folder
#   wayland_message_box_dev_null      output to /dev/null: the box after a written cue sheet
#                                     waits; Return closes it; status 0
#   wayland_app_id                    the file dialog's app id, then Escape: the no-file line
#   wayland_exit_event_threads_starved
#                                     output to a socket: the box after a written cue sheet;
#                                     the thread that reads the compositor's events for Qt's
#                                     main thread held back each time it is woken, as on a
#                                     busy machine, then Return: the program ends, status 0,
#                                     the line reaches the socket; six rounds
#  The success box's second button, "Show in Folder" (Alt+S), with the output to a socket:
#  each case on Qt's own route under Xvfb (show_in_folder_*), on GTK's in a GNOME session
#  (gnome_show_in_folder_*) and on sway (wayland_show_in_folder_*); the last three on Qt's own
#  route only. The cue sheet's folder and name hold spaces, letters beyond ASCII and '#'. The
#  session bus starts only the services the case puts in a folder of its own, never a file
#  manager the machine has installed. A stand-in file manager (file_manager_stand_in.py)
#  records what reaches it on the bus, a stand-in xdg-open first on PATH what reaches it; the
#  line, the cue sheet and status 0 are as without the button, and once the button is pressed
#  no window of the program's is on screen.
#   *show_in_folder_started_by_bus    the bus starts the stand-in when the call comes, which
#                                     takes its name a second later: it gets exactly one
#                                     ShowItems with the cue sheet's URI, percent-encoded,
#                                     once the sheet is complete; the box is gone while the
#                                     program still waits for the answer; xdg-open is not
#                                     called
#   *show_in_folder_file_manager      the stand-in runs before the program: the same
#   *show_in_folder_start_fails       the program the bus starts for the name exits with
#                                     status 1: xdg-open gets exactly the folder's URI
#   *show_in_folder_opener            no program has that name, and the bus would start none:
#                                     xdg-open gets exactly the folder's URI
#   *show_in_folder_return            Return in the box, with the stand-in for the bus to
#   *show_in_folder_escape            start: neither is called, nothing started (Escape the
#                                     same)
#   show_in_folder_no_program         the bus's service names a program that does not exist:
#                                     xdg-open gets the folder's URI
#   show_in_folder_no_answer          the stand-in, started by the bus, takes the call and
#                                     never answers: xdg-open gets the folder's URI once the
#                                     program has given up waiting
#   show_in_folder_thunar             Thunar, started by the bus from Debian's own service
#                                     file for the name (CUEWRIGHT_THUNAR_SERVICE): a window
#                                     of the cue sheet's folder comes up, titled with the
#                                     folder's name; xdg-open is not called
set -euo pipefail
LIB=$(dirname "$(realpath -- "${BASH_SOURCE[0]}")")/../../scripts/lib
# shellcheck source=../../scripts/lib/x_session.bash
source "$LIB/x_session.bash"
# shellcheck source=../../scripts/lib/wayland_session.bash
source "$LIB/wayland_session.bash"

CASE=${2:-}
ROUTE=x
APP_ID=app.cuewright.Cuewright
case $CASE in
    wayland_*)
        ROUTE=wayland
        w_make_work
        ;;
    *) X_WORK=$(mktemp -d "${TMPDIR:-/tmp}/cuewright-desktop-XXXXXX") ;;
esac
PROGRAM_PID=
HELPER_PID=
HOLDER_PID=

fail() {
    echo "FAIL ($CASE): $*" >&2
    # A thread held back by a tracer lets no one else attach to it, so the tracer goes first.
    x_stop_process "$HOLDER_PID"
    # Where a program that has not ended waits, before anything else has changed.
    if [ -n "$PROGRAM_PID" ] && kill -0 "$PROGRAM_PID" 2>/dev/null; then
        echo "--- the program still runs:" >&2
        x_report_processes "$PROGRAM_PID"
    fi
    if [ -f "$X_WORK/stdout" ]; then
        echo "--- standard output of the program:" >&2
        head -c 4000 "$X_WORK/stdout" | od -c | head -n 20 >&2
    fi
    if [ -f "$X_WORK/stderr" ]; then
        echo "--- standard error of the program:" >&2
        head -n 40 "$X_WORK/stderr" >&2
    fi
    if [ -n "${DISPLAY:-}" ]; then
        echo "--- windows on $DISPLAY:" >&2
        timeout 10 xwininfo -root -tree 2>&1 | head -n 30 >&2 || true
    fi
    if [ -n "$W_SWAY_PID" ]; then
        echo "--- windows on sway:" >&2
        timeout 10 "${X_ENV[@]}" SWAYSOCK="$W_SWAYSOCK" swaymsg -t get_tree 2>&1 |
            grep -E '"(name|app_id|shell|focused)"' | head -n 40 >&2 || true
    fi
    exit 1
}

cleanup() {
    # A program that still runs under a wrapper of this script's (the socket's reader, say),
    # hung, is ended too, so that it does not outlive the case.
    local child
    if [ -n "$PROGRAM_PID" ]; then
        for child in $(x_child_processes "$PROGRAM_PID"); do
            kill "$child" 2>/dev/null || true
        done
    fi
    x_stop_process "$PROGRAM_PID"
    x_stop_process "$HELPER_PID"
    x_stop_process "$HOLDER_PID"
    x_stop_process "$X_SERVICE_PID"
    w_stop_compositor
    x_stop_server
    rm -rf "$X_WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

[ -x "${1:-}" ] || fail "no program at ${1:-(none given)}"
PROGRAM=$(realpath -- "$1")
if [ "$ROUTE" = wayland ]; then
    # A copy where the session's user may run it (it links only the system's libraries).
    mkdir "$X_WORK/bin"
    cp -- "$PROGRAM" "$X_WORK/bin/cuewright"
    PROGRAM=$X_WORK/bin/cuewright
fi
# No wait goes past this, well before CTest's own time limit, so that every way out goes
# through the clean-up.
X_DEADLINE=$((SECONDS + ${CUEWRIGHT_DESKTOP_LIMIT_SECONDS:-300}))

HOME_DIR=$X_WORK/home
OUT_DIR="$X_WORK/Cue Sheets"
SETTINGS_FILE=$HOME_DIR/.cuewright_config.json
mkdir -p "$HOME_DIR" "$OUT_DIR"
# The program's working folder: a cue sheet written to a relative path would land here.
cd "$X_WORK"

# song.mid and encore.mid strike notes; silent.mid only has Note Off and velocity-0 Note On.
SONG_MID=$X_WORK/song.mid
ENCORE_MID=$X_WORK/encore.mid
x_write_midi "$SONG_MID" notes
x_write_midi "$ENCORE_MID" notes
x_write_midi "$X_WORK/silent.mid" silent
CUE_SHEET=$'#,Name,Start,Color\n1,Lighting,00:00:00:00,40FF80\n2,Hit 1,00:00:00:08,FFFF59\n3,Hit 5,00:00:00:15,FFFF59\n4,Lighting,00:00:00:22,40FF80\n'

# The lines on standard output, and the same in the box, without their symbols.
NO_FILE_LINE="❌ No file selected. Exiting."
NO_FOLDER_LINE="❌ No output folder selected. Exiting."
NO_NOTES_LINE="⚠️ No valid note_on events found."
WRITTEN_LINE="✅ CSV exported: $OUT_DIR/song_timecode.csv"
NO_NOTES_BOX="No valid note_on events found."
WRITTEN_BOX="CSV exported: $OUT_DIR/song_timecode.csv"

# Starts the program in the background under the locale PROGRAM_LANG, on the desktop named by
# PROGRAM_DESKTOP (none: a bare X server), its standard output as given by $1, the rest of the
# arguments its own:
#   file, dev-null, dev-full, closed, pipe (through a named pipe read by cat), gone-pipe (a
#   pipe whose reader perl closed at once), terminal (script(1) gives it a pseudo-terminal),
#   socket (a socket pair, read by perl into a file).
PROGRAM_LANG=C.UTF-8
PROGRAM_DESKTOP=()
# What picks the route's platform: none on X (Qt takes xcb from DISPLAY); Qt's wayland
# platform on sway's socket.
ROUTE_ENV=()
# The role of the dialogs on that desktop (x_window_role): Qt's own have none.
DIALOG_ROLE=
# More of the program's environment, NAME=VALUE each.
PROGRAM_ENV=()
start_program() {
    local output=$1
    shift
    x_clean_env "$HOME_DIR"
    local run=("${X_ENV[@]}" "${ROUTE_ENV[@]}" LANG="$PROGRAM_LANG" "${PROGRAM_DESKTOP[@]}"
        "${PROGRAM_ENV[@]}")
    : >"$X_WORK/stdout"
    case $output in
        file) "${run[@]}" "$PROGRAM" "$@" >"$X_WORK/stdout" 2>"$X_WORK/stderr" </dev/null & ;;
        dev-null) "${run[@]}" "$PROGRAM" "$@" >/dev/null 2>"$X_WORK/stderr" </dev/null & ;;
        dev-full) "${run[@]}" "$PROGRAM" "$@" >/dev/full 2>"$X_WORK/stderr" </dev/null & ;;
        closed) "${run[@]}" "$PROGRAM" "$@" >&- 2>"$X_WORK/stderr" </dev/null & ;;
        pipe)
            mkfifo "$X_WORK/fifo"
            cat "$X_WORK/fifo" >"$X_WORK/stdout" &
            HELPER_PID=$!
            "${run[@]}" "$PROGRAM" "$@" >"$X_WORK/fifo" 2>"$X_WORK/stderr" </dev/null &
            ;;
        terminal)
            # script's own output is the terminal's; the program's status becomes script's.
            "${run[@]}" script --quiet --return --command "$(printf '%q ' "$PROGRAM" "$@")" \
                /dev/null >"$X_WORK/stdout" 2>"$X_WORK/stderr" </dev/null &
            ;;
        gone-pipe)
            # SIGPIPE's default action given back, whatever the test's caller ignored; perl's
            # status is the program's, 128 and the signal's number when a signal ended it.
            "${run[@]}" perl -e '
                pipe(my $reader, my $writer) or die $!;
                my $pid = fork() // die $!;
                if ($pid == 0) {
                    close $reader;
                    open(STDOUT, ">&", $writer) or die $!;
                    $SIG{PIPE} = "DEFAULT";
                    exec @ARGV or die $!;
                }
                close $reader;
                close $writer;
                waitpid($pid, 0);
                exit($? & 127 ? 128 + ($? & 127) : $? >> 8);' "$PROGRAM" "$@" \
                2>"$X_WORK/stderr" </dev/null &
            ;;
        socket)
            # perl holds one end of the pair as the program's standard output and copies the
            # other end to the file; its status is the program's.
            "${run[@]}" perl -MSocket -e '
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
                exit($? >> 8);' "$X_WORK/stdout" "$PROGRAM" "$@" 2>"$X_WORK/stderr" </dev/null &
            ;;
    esac
    PROGRAM_PID=$!
}

# Waits for the dialog titled $1, which must be of the route DIALOG_ROLE stands for (on
# Wayland: a window of the program's app id).
wait_for_dialog() {
    if [ "$ROUTE" = wayland ]; then
        w_wait_for_window "$1" "$PROGRAM_PID" "$APP_ID"
        return
    fi
    x_wait_for_window "$1" "$PROGRAM_PID"
    local role
    role=$(x_window_role "$X_WINDOW_ID")
    [ "$role" = "$DIALOG_ROLE" ] ||
        fail "\"$1\" is a dialog of the role \"$role\", not \"$DIALOG_ROLE\""
}

# Presses key $2 (Return, Escape) in the focused window, titled $1, which it closes.
press_key() {
    if [ "$ROUTE" = wayland ]; then
        w_press_until_gone "$1" "$PROGRAM_PID" "$2"
    else
        xdotool key "$2"
    fi
}

# Types path $2 into the dialog titled $1 and presses Return.
type_path_and_return() {
    if [ "$ROUTE" = wayland ]; then
        w_type_path_and_return "$1" "$PROGRAM_PID" "$2"
    else
        x_type_path_and_return "$2"
    fi
}

choose_file() {
    wait_for_dialog "$FILE_DIALOG_TITLE"
    type_path_and_return "$FILE_DIALOG_TITLE" "$1"
}

cancel_file_dialog() {
    wait_for_dialog "$FILE_DIALOG_TITLE"
    press_key "$FILE_DIALOG_TITLE" Escape
}

choose_folder() {
    wait_for_dialog "$FOLDER_DIALOG_TITLE"
    type_path_and_return "$FOLDER_DIALOG_TITLE" "$1"
}

cancel_folder_chooser() {
    wait_for_dialog "$FOLDER_DIALOG_TITLE"
    press_key "$FOLDER_DIALOG_TITLE" Escape
}

# Waits for the program to end by itself and leaves its exit status in X_STATUS; with $1, a
# window titled $1 showing up meanwhile is a failure (looked for on X only).
wait_for_exit() {
    local unwanted=${1:-}
    [ "$ROUTE" = x ] || unwanted=
    x_wait_for_exit "$PROGRAM_PID" "$unwanted"
    PROGRAM_PID=
}

# The box shows exactly $1 as its text (the line less its symbol, which the icon stands for)
# and stays open until answered. On Wayland its text is not read (there is no pointer to
# select it with).
expect_box() {
    local expected=$1
    if [ "$ROUTE" = wayland ]; then
        w_wait_for_window "$MESSAGE_BOX_TITLE" "$PROGRAM_PID" "$APP_ID"
        kill -0 "$PROGRAM_PID" 2>/dev/null || fail "the program ended with the box open"
        return
    fi
    x_wait_for_window "$MESSAGE_BOX_TITLE" "$PROGRAM_PID"
    local text
    text=$(x_message_box_text "$expected")
    [ "$text" = "$expected" ] || fail "the box shows \"$text\", not \"$expected\""
    # Copying the text left it open: it waits for OK.
    [ -n "$(x_find_window "$MESSAGE_BOX_TITLE")" ] || fail "the box closed by itself"
    kill -0 "$PROGRAM_PID" 2>/dev/null || fail "the program ended with the box open"
}

# As expect_box, and Return closes it.
expect_box_and_press_return() {
    expect_box "$1"
    press_key "$MESSAGE_BOX_TITLE" Return
}

# Presses the success box's second button, "Show in Folder", by its key, Alt+S.
press_show_in_folder() {
    if [ "$ROUTE" = wayland ]; then
        w_press_chord_until_gone "$MESSAGE_BOX_TITLE" "$PROGRAM_PID" alt s
    else
        xdotool key alt+s
    fi
}

expect_status() {
    [ "$X_STATUS" -eq "$1" ] || fail "exit status $X_STATUS, not $1"
}

# Standard output held exactly the line $1 and a line feed.
expect_output() {
    printf '%s\n' "$1" >"$X_WORK/expected"
    cmp -s "$X_WORK/stdout" "$X_WORK/expected" ||
        fail "standard output is not exactly \"$1\" and a line feed"
}

# Standard error says, in one line of its own, that the line could not be written, for the
# cause $1.
expect_line_not_written() {
    local said="cuewright: could not write the outcome line to standard output: $1"
    grep -qxF -- "$said" "$X_WORK/stderr" || fail "standard error does not say \"$said\""
}

# File $1 holds exactly the bytes of $2.
expect_file() {
    [ -f "$1" ] || fail "no file $1"
    printf '%s' "$2" >"$X_WORK/expected"
    if ! cmp -s "$1" "$X_WORK/expected"; then
        echo "--- $1 holds:" >&2
        od -c "$1" | head -n 20 >&2
        fail "$1 differs from what was expected: $(od -c "$X_WORK/expected" | head -n 5)"
    fi
}

expect_no_file() {
    [ ! -e "$1" ] || fail "$1 exists"
}

expect_folder_empty() {
    [ -z "$(ls -A "$1")" ] || fail "$1 is not empty: $(ls -A "$1")"
}

# The home folder holds the settings file and nothing else; with arguments, it may also hold
# each of those files (paths from the home folder, "./" first) and the folders on the way to
# them. Checked once the session bus and the services it started have ended, so that nothing
# writes there any more.
expect_home_holds_only_settings() {
    x_stop_bus
    [ -f "$SETTINGS_FILE" ] || fail "no settings file in the home folder"
    local allowed=("./.cuewright_config.json" "$@") entry path extra=
    while IFS= read -r entry; do
        for path in "${allowed[@]}"; do
            if [ "$entry" = "$path" ] || [ "${path#"$entry"/}" != "$path" ]; then
                continue 2
            fi
        done
        extra+="$entry "
        if [ -f "$HOME_DIR/$entry" ]; then
            echo "--- $entry:" >&2
            head -c 400 "$HOME_DIR/$entry" | cat -v >&2
            echo >&2
        fi
    done < <(cd "$HOME_DIR" && find . -mindepth 1 | sort)
    [ -z "$extra" ] || fail "the run left more than it may in the home folder: $extra"
}

# The running program has loaded Qt's translation file $1 (Qt maps it into memory), or with
# $1 empty, none.
expect_translation() {
    local loaded
    loaded=$(sed -n 's|.*/translations/\(qtbase_[^/]*\.qm\)$|\1|p' "/proc/$PROGRAM_PID/maps" |
        sort -u | tr '\n' ' ')
    [ "$loaded" = "${1:+$1 }" ] || fail "Qt translations loaded: \"$loaded\", expected \"$1\""
}

# One whole run with its output to a file that picks song.mid and types OUT_DIR in the folder
# chooser; $@ are the program's arguments.
run_choosing_song_and_folder() {
    start_program file "$@"
    choose_file "$SONG_MID"
    choose_folder "$OUT_DIR"
    wait_for_exit
    expect_status 0
    expect_output "$WRITTEN_LINE"
    expect_file "$OUT_DIR/song_timecode.csv" "$CUE_SHEET"
    expect_file "$SETTINGS_FILE" "{\"last_output_folder\": \"$OUT_DIR\"}"
}

# The "Show in Folder" cases: the cue sheet written from the MIDI file SHOW_MID into the
# folder SHOW_DIR, as SHOW_SHEET (the folder's letters beyond ASCII are not typed, since
# xdotool may lose such a letter); the stand-in xdg-open, which writes each of its arguments as
# a line to OPENER.record; where the stand-in file manager records its calls.
SHOW_DIR="$X_WORK/Shows #2/Café Ü"
SHOW_MID="$X_WORK/act #1.mid"
SHOW_SHEET="$SHOW_DIR/act #1_timecode.csv"
OPENER=$X_WORK/opener/xdg-open
FILE_MANAGER=org.freedesktop.FileManager1
FILE_MANAGER_RECORD=$X_WORK/file-manager.record

# Whether a stand-in xdg-open still runs (as it runs from its start, which comes before the
# program that started it goes on).
opener_runs() {
    local cmdline argument
    for cmdline in /proc/[0-9]*/cmdline; do
        while IFS= read -r -d '' argument; do
            [ "$argument" != "$OPENER" ] || return 0
        done 2>/dev/null <"$cmdline" || true
    done
    return 1
}

# The windows of the program's on screen: on X those of its class (its name, as Qt takes it
# from the program's file), on sway those of its app id.
count_program_windows() {
    local count
    if [ "$ROUTE" = wayland ]; then
        count=$(w_run swaymsg -r -t get_tree 2>/dev/null |
            jq --arg app_id "$APP_ID" '[.. | objects | select(.app_id? == $app_id)] | length' \
                2>/dev/null || true)
    else
        count=$({ xdotool search --onlyvisible --classname '^cuewright$' 2>/dev/null || true; } |
            wc -l)
    fi
    echo "${count:-0}"
}

# Holds back the thread in which Qt's Wayland platform reads the compositor's events for the
# main thread, as a machine busy with other work does, however busy or idle this one is: each
# time that thread's wait on a futex returns (the main thread has woken it), it is kept
# waiting HOLD_SECONDS before it goes on, where on a busy machine it would wait its turn for a
# processor (delay_thread.py traces it, HOLDER_PID). Its polls and reads go on at once, so
# the keys still get through, a little late. The thread is the first of the program's
# threads named "WaylandEventThread" (which the system cuts to 15 letters; the platform
# starts it before the one that reads the windows' frame events), in the program that runs
# under the socket's reader (PROGRAM_PID); the program's other threads run as before. Fails
# when the program has no such thread, as the case would then hold nothing back; ends the
# case as skipped where this account may not trace it (kernel.yama.ptrace_scope above 0).
HOLD_SECONDS=0.3
hold_wayland_event_thread() {
    local began=$SECONDS program task thread=
    program=$(x_child_processes "$PROGRAM_PID")
    [ -n "$program" ] || fail "the program does not run under the socket's reader"
    for task in "/proc/$program"/task/*; do
        if [ "$(cat "$task/comm" 2>/dev/null || true)" = WaylandEventThr ] &&
            { [ -z "$thread" ] || [ "${task##*/}" -lt "$thread" ]; }; then
            thread=${task##*/}
        fi
    done
    [ -n "$thread" ] || fail "the program has no thread named WaylandEventThr"
    : >"$X_WORK/held"
    "$CUEWRIGHT_PYTHON3" "$(dirname "$(realpath -- "${BASH_SOURCE[0]}")")/delay_thread.py" \
        "$thread" "$HOLD_SECONDS" >"$X_WORK/held" 2>"$X_WORK/held.err" &
    HOLDER_PID=$!
    until grep -qx "holding thread $thread" "$X_WORK/held"; do
        if ! kill -0 "$HOLDER_PID" 2>/dev/null; then
            local status=0
            wait "$HOLDER_PID" || status=$?
            HOLDER_PID=
            if [ "$status" -eq 77 ]; then
                echo "SKIP ($CASE): $(cat "$X_WORK/held.err")"
                exit 77
            fi
            fail "the thread could not be held: $(cat "$X_WORK/held.err")"
        fi
        x_check_time "$began" "waiting for thread $thread to be held"
        sleep 0.1
    done
}

# Makes ready what the case $1 (the part of its name after show_in_folder_) needs before the
# session and its bus start: the MIDI file, the remembered folder, the stand-in xdg-open, and
# the folder of the bus's services with what the bus may start for the file manager's name.
prepare_show_in_folder() {
    local answer=$1 services=$X_WORK/services
    mkdir -p "$SHOW_DIR" "${OPENER%/*}"
    x_write_midi "$SHOW_MID" notes
    printf '{"last_output_folder": "%s"}' "$SHOW_DIR" >"$SETTINGS_FILE"
    printf '%s\n' '#!/bin/sh' 'printf "%s\n" "$@" >>"$0.record"' >"$OPENER"
    chmod 755 "$OPENER"
    cp -- "$(dirname "$(realpath -- "${BASH_SOURCE[0]}")")/file_manager_stand_in.py" "$X_WORK/"
    x_use_own_bus_services "$services"
    local stand_in=("$CUEWRIGHT_PYTHON3" "$X_WORK/file_manager_stand_in.py")
    case $answer in
        started_by_bus | return | escape)
            x_add_bus_service "$services" "$FILE_MANAGER" "${stand_in[@]}" --delay 1 \
                "$FILE_MANAGER_RECORD"
            ;;
        no_answer)
            x_add_bus_service "$services" "$FILE_MANAGER" "${stand_in[@]}" --no-answer \
                "$FILE_MANAGER_RECORD"
            ;;
        start_fails) x_add_bus_service "$services" "$FILE_MANAGER" "$(type -P false)" ;;
        no_program) x_add_bus_service "$services" "$FILE_MANAGER" "$X_WORK/no-such-program" ;;
        thunar)
            [ -f "${CUEWRIGHT_THUNAR_SERVICE:-}" ] || fail "no Thunar service file given"
            cp -- "$CUEWRIGHT_THUNAR_SERVICE" "$services/"
            ;;
    esac
}

# A whole run whose success box is answered by Return (return), Escape (escape) or the
# button (every other case, as prepare_show_in_folder has made it ready; for file_manager the
# stand-in is started here, before the program). The folder chooser opens at SHOW_DIR,
# remembered, where a bare Return writes (as GTK's chooser takes a typed folder's path as a
# place to go to, not as the answer).
run_show_in_folder() {
    local answer=$1 work_uri
    work_uri=file://$("$CUEWRIGHT_PYTHON3" -c 'import os, sys, urllib.parse
print(urllib.parse.quote_from_bytes(os.fsencode(sys.argv[1])))' "$X_WORK")
    # Written out, not computed: what a file manager must be given.
    local folder_uri=$work_uri/Shows%20%232/Caf%C3%A9%20%C3%9C
    local sheet_uri=$folder_uri/act%20%231_timecode.csv
    # The socket's reader writes the output there as the session's user.
    : >"$X_WORK/stdout"
    w_give_work
    x_clean_env "$HOME_DIR"
    if [ "$answer" = file_manager ]; then
        x_start_bus_service "$FILE_MANAGER" "$CUEWRIGHT_PYTHON3" \
            "$X_WORK/file_manager_stand_in.py" "$FILE_MANAGER_RECORD"
    fi
    PROGRAM_ENV=(PATH="${OPENER%/*}:$PATH")
    start_program socket
    choose_file "$SHOW_MID"
    wait_for_dialog "$FOLDER_DIALOG_TITLE"
    press_key "$FOLDER_DIALOG_TITLE" Return
    expect_box "CSV exported: $SHOW_SHEET"
    # The box counts among the program's windows, so that their count below tells what is on
    # screen.
    [ "$(count_program_windows)" -ge 1 ] ||
        fail "the box is not counted among the program's windows"
    local began
    case $answer in
        return) press_key "$MESSAGE_BOX_TITLE" Return ;;
        escape) press_key "$MESSAGE_BOX_TITLE" Escape ;;
        *)
            press_show_in_folder
            # The box goes at once; the program goes on, waiting for the file manager's
            # answer, with no window of its own on screen. Where the answer comes late (the
            # stand-in takes its name a second after the bus starts it, or never answers),
            # the program must still run once the box has gone; elsewhere it may have ended.
            local answer_late=
            case $answer in started_by_bus | no_answer) answer_late=1 ;; esac
            began=$SECONDS
            while [ "$(count_program_windows)" -ne 0 ]; do
                if ! kill -0 "$PROGRAM_PID" 2>/dev/null; then
                    [ -z "$answer_late" ] ||
                        fail "a window of the program's was on screen until the program ended"
                    break
                fi
                x_check_time "$began" "waiting for the box to go"
                sleep 0.1
            done
            if [ -n "$answer_late" ] && ! kill -0 "$PROGRAM_PID" 2>/dev/null; then
                fail "the program's windows went only as it ended: it did not wait for the" \
                    "file manager's answer with none on screen"
            fi
            began=$SECONDS
            while kill -0 "$PROGRAM_PID" 2>/dev/null; do
                [ "$(count_program_windows)" -eq 0 ] ||
                    fail "a window of the program's came up while it waited for the answer"
                x_check_time "$began" "waiting for the program to end"
                sleep 0.2
            done
            ;;
    esac
    wait_for_exit
    expect_status 0
    expect_output "✅ CSV exported: $SHOW_SHEET"
    expect_file "$SHOW_SHEET" "$CUE_SHEET"
    # The program has ended, and every xdg-open it started has started: once the stand-in is
    # done, its record is whole. The stand-in file manager had recorded the call before it
    # answered.
    began=$SECONDS
    while opener_runs; do
        x_check_time "$began" "waiting for the stand-in xdg-open to end"
        sleep 0.1
    done
    # What the program gave, what the stand-ins were given and what the bus started, for the
    # log.
    echo "the program: status $X_STATUS, standard output: $(cat -- "$X_WORK/stdout")"
    local record
    for record in "$FILE_MANAGER_RECORD" "$OPENER.record"; do
        [ ! -f "$record" ] || echo "${record##*/}: $(cat -- "$record")"
    done
    grep -F "'$FILE_MANAGER'" "$X_WORK/bus.log" || true
    local started=1
    case $answer in
        file_manager | started_by_bus)
            expect_file "$FILE_MANAGER_RECORD" "ShowItems $sheet_uri"$'\n'
            # What the sheet held when the call came.
            expect_file "$FILE_MANAGER_RECORD.1.1" "$CUE_SHEET"
            expect_no_file "$OPENER.record"
            [ "$answer" = started_by_bus ] || started=0
            ;;
        no_answer)
            expect_file "$FILE_MANAGER_RECORD" "ShowItems $sheet_uri"$'\n'
            expect_file "$OPENER.record" "$folder_uri"$'\n'
            ;;
        start_fails | no_program)
            expect_no_file "$FILE_MANAGER_RECORD"
            expect_file "$OPENER.record" "$folder_uri"$'\n'
            ;;
        opener)
            expect_file "$OPENER.record" "$folder_uri"$'\n'
            started=0
            ;;
        return | escape)
            expect_no_file "$FILE_MANAGER_RECORD"
            expect_no_file "$OPENER.record"
            started=0
            ;;
        thunar)
            expect_no_file "$OPENER.record"
            expect_thunar_window
            ;;
    esac
    local activations
    activations=$(x_bus_activations "$FILE_MANAGER")
    [ "$activations" -eq "$started" ] ||
        fail "the bus started a program for $FILE_MANAGER $activations times, not $started"
}

# The progress window's title, and the longest it may take to come up after the folder chooser
# closed: the program's delay (0.7 s) and a margin for a machine busy with other work.
PROGRESS_TITLE="Cuewright"
PROGRESS_BOUND_SECONDS=10

# Starts a run of the MIDI file $1 into the remembered OUT_DIR, and waits for the progress
# window within its bound, which on X must be of the program's class, with the run still
# going. With $2 = left-alone the run may have ended by then (a loaded machine takes its time
# to look at the window, not only to convert), and the window is then not looked at again.
start_run_until_progress_window() {
    local left_alone=${2:-}
    give_work_to_the_session
    start_program file
    choose_file "$1"
    wait_for_dialog "$FOLDER_DIALOG_TITLE"
    press_key "$FOLDER_DIALOG_TITLE" Return
    local began=$SECONDS
    if [ "$ROUTE" = wayland ]; then
        w_wait_for_window "$PROGRESS_TITLE" "$PROGRAM_PID" "$APP_ID"
    else
        x_wait_for_window "$PROGRESS_TITLE" "$PROGRAM_PID"
        if [ -z "$left_alone" ] || kill -0 "$PROGRAM_PID" 2>/dev/null; then
            xdotool search --onlyvisible --classname '^cuewright$' 2>/dev/null |
                grep -qx "$X_WINDOW_ID" || program_ended_meanwhile "$left_alone" ||
                fail "the progress window is not of the class cuewright"
        fi
    fi
    # x_wait_for_window and w_wait_for_window give the window half a second to settle.
    [ $((SECONDS - began)) -le $((PROGRESS_BOUND_SECONDS + 1)) ] ||
        fail "the progress window took $((SECONDS - began)) s to come up"
    kill -0 "$PROGRAM_PID" 2>/dev/null || [ -n "$left_alone" ] ||
        fail "the run ended as its window came up"
}

# Whether the run left alone ($1 not empty) has ended: its window has then gone with it.
program_ended_meanwhile() {
    [ -n "$1" ] && ! kill -0 "$PROGRAM_PID" 2>/dev/null
}

# On sway the program runs as the session's user, who is given what this script wrote (made
# under whatever umask the caller has) before each run.
give_work_to_the_session() {
    [ "$ROUTE" != wayland ] || w_give_work
}

run_progress_window() {
    printf '{"last_output_folder": "%s"}' "$OUT_DIR" >"$SETTINGS_FILE"
    # A small file converts with no window. On X every window mapped on the root after the
    # folder chooser's Return is seen (xev), however briefly it stays: polling for the title
    # would miss a window shown for a few milliseconds.
    give_work_to_the_session
    start_program file
    choose_file "$SONG_MID"
    wait_for_dialog "$FOLDER_DIALOG_TITLE"
    if [ "$ROUTE" = x ]; then
        "${X_ENV[@]}" xev -root -event substructure >"$X_WORK/root-events" 2>/dev/null &
        HELPER_PID=$!
        sleep 0.5
    fi
    press_key "$FOLDER_DIALOG_TITLE" Return
    wait_for_exit "$PROGRESS_TITLE"
    expect_status 0
    expect_output "$WRITTEN_LINE"
    if [ "$ROUTE" = x ]; then
        x_stop_process "$HELPER_PID"
        HELPER_PID=
        ! grep -q '^MapNotify' "$X_WORK/root-events" ||
            fail "a window was mapped while the small file converted"
    fi

    # Cancelled: the old sheet stays, nothing else appears beside it.
    local big=$X_WORK/big.mid old_sheet=$'#,Name,Start,Color\nold\n'
    x_write_many_notes_midi "$big" 24000000
    printf '%s' "$old_sheet" >"$OUT_DIR/big_timecode.csv"
    local before
    before=$(ls -A "$OUT_DIR")
    start_run_until_progress_window "$big"
    # Each way to cancel on one route: the focused Cancel button's space on Qt's own, Escape on
    # GTK's, the compositor closing the window on sway.
    if [ "$ROUTE" = wayland ]; then
        w_run swaymsg -q "[app_id=\"$APP_ID\" title=\"^$PROGRESS_TITLE\$\"] kill" ||
            fail "sway could not close the progress window"
    elif [ -n "$DIALOG_ROLE" ]; then
        xdotool key Escape
    else
        xdotool key space
    fi
    wait_for_exit
    expect_status 1
    expect_output "❌ Conversion cancelled."
    expect_file "$OUT_DIR/big_timecode.csv" "$old_sheet"
    [ "$(ls -A "$OUT_DIR")" = "$before" ] ||
        fail "the cancelled run left in the folder: $(ls -A "$OUT_DIR")"
    expect_file "$SETTINGS_FILE" "{\"last_output_folder\": \"$OUT_DIR\"}"

    # Left alone: the window comes up, and the run ends as ever. The same 24M notes take a few
    # seconds even on an idle fast machine, long enough to see the window (up 0.7 s after the
    # start, or sooner where the progress so far predicts a longer run) and find it on and
    # focused; 12M notes on an idle machine at times ended before the window had the focus.
    start_run_until_progress_window "$big" left-alone
    wait_for_exit
    expect_status 0
    expect_output "✅ CSV exported: $OUT_DIR/big_timecode.csv"
    [ "$(tail -n 1 "$OUT_DIR/big_timecode.csv" | cut -d, -f1)" = 24000000 ] ||
        fail "the sheet does not end with row 24000000: $(tail -n 1 "$OUT_DIR/big_timecode.csv")"
    [ "$(ls -A "$OUT_DIR")" = "$before" ] ||
        fail "the run left in the folder: $(ls -A "$OUT_DIR")"
}

# Each signal that ends a run, sent while the window is up, ends it as that signal: nothing
# written, nothing left.
run_progress_window_signals() {
    printf '{"last_output_folder": "%s"}' "$OUT_DIR" >"$SETTINGS_FILE"
    local big=$X_WORK/big.mid old_sheet=$'#,Name,Start,Color\nold\n' signal number
    x_write_many_notes_midi "$big" 24000000
    printf '%s' "$old_sheet" >"$OUT_DIR/big_timecode.csv"
    # A program this script starts in the background has SIGINT ignored, as bash leaves it
    # without job control; perl gives it back its default, as a terminal's shell would.
    local program=$PROGRAM
    PROGRAM=$X_WORK/with-sigint
    printf '%s\n' '#!/usr/bin/perl' '$SIG{INT} = "DEFAULT";' \
        "exec { '$program' } 'cuewright' or die \$!;" >"$PROGRAM"
    chmod 755 "$PROGRAM"
    for signal in INT TERM HUP; do
        start_run_until_progress_window "$big"
        kill -s "$signal" "$PROGRAM_PID"
        wait_for_exit
        number=$(kill -l "$signal")
        [ "$X_STATUS" -eq $((128 + number)) ] ||
            fail "after SIG$signal the status is $X_STATUS, not $((128 + number))"
        expect_file "$OUT_DIR/big_timecode.csv" "$old_sheet"
        [ "$(ls -A "$OUT_DIR")" = big_timecode.csv ] ||
            fail "SIG$signal left in the folder: $(ls -A "$OUT_DIR")"
    done
}

# Waits for Thunar's window of the cue sheet's folder: its title begins with the folder's
# name (Thunar adds " - Thunar").
expect_thunar_window() {
    local began=$SECONDS window title
    while true; do
        for window in $(xdotool search --onlyvisible --class '^Thunar$' 2>/dev/null || true); do
            title=$(xdotool getwindowname "$window" 2>/dev/null || true)
            if [ "${title#"${SHOW_DIR##*/}"}" != "$title" ]; then
                echo "Thunar's window: \"$title\""
                return 0
            fi
        done
        x_check_time "$began" "waiting for Thunar's window of \"${SHOW_DIR##*/}\""
        sleep 0.2
    done
}

case $CASE in
    *show_in_folder_*) prepare_show_in_folder "${CASE##*show_in_folder_}" ;;
esac
if [ "$ROUTE" = wayland ]; then
    w_start_session "$HOME_DIR"
    ROUTE_ENV=(WAYLAND_DISPLAY="$W_WAYLAND_DISPLAY" QT_QPA_PLATFORM=wayland)
else
    x_start_server
fi

case $CASE in
    desktop_choose_file_and_folder | wayland_choose_file_and_folder)
        run_choosing_song_and_folder
        ;;
    desktop_cancel_file_dialog)
        start_program file
        wait_for_dialog "$FILE_DIALOG_TITLE"
        expect_translation ""
        xdotool key Escape
        wait_for_exit "$FOLDER_DIALOG_TITLE"
        expect_status 1
        expect_output "$NO_FILE_LINE"
        expect_no_file "$SETTINGS_FILE"
        expect_folder_empty "$OUT_DIR"
        ;;
    desktop_cancel_folder_chooser)
        start_program file
        choose_file "$SONG_MID"
        cancel_folder_chooser
        wait_for_exit
        expect_status 1
        expect_output "$NO_FOLDER_LINE"
        expect_no_file "$SETTINGS_FILE"
        expect_folder_empty "$OUT_DIR"
        expect_no_file "$X_WORK/song_timecode.csv"
        expect_no_file "$HOME_DIR/song_timecode.csv"
        ;;
    desktop_remembered_folder | wayland_remembered_folder)
        run_choosing_song_and_folder
        start_program file
        choose_file "$ENCORE_MID"
        wait_for_dialog "$FOLDER_DIALOG_TITLE"
        press_key "$FOLDER_DIALOG_TITLE" Return
        wait_for_exit
        expect_status 0
        expect_output "✅ CSV exported: $OUT_DIR/encore_timecode.csv"
        expect_file "$OUT_DIR/encore_timecode.csv" "$CUE_SHEET"
        expect_file "$OUT_DIR/song_timecode.csv" "$CUE_SHEET"
        expect_file "$SETTINGS_FILE" "{\"last_output_folder\": \"$OUT_DIR\"}"
        expect_no_file "$HOME_DIR/encore_timecode.csv"
        ;;
    desktop_arguments_ignored)
        # Were the toolkit to read these, the dialogs would not reach this display (offscreen,
        # or a display that does not exist); were the program to read the path, it would
        # convert encore.mid instead of the file typed in the dialog.
        run_choosing_song_and_folder -platform offscreen -display :65000 --help "$ENCORE_MID"
        expect_no_file "$OUT_DIR/encore_timecode.csv"
        ;;
    desktop_home_holds_only_settings)
        run_choosing_song_and_folder
        expect_home_holds_only_settings
        ;;
    desktop_german_desktop)
        # The title is looked for exactly as it is in every language.
        PROGRAM_LANG=de_DE.UTF-8
        start_program file
        wait_for_dialog "$FILE_DIALOG_TITLE"
        expect_translation qtbase_de.qm
        xdotool key Escape
        wait_for_exit
        expect_status 1
        expect_output "$NO_FILE_LINE"
        ;;
    desktop_gnome_gtk_dialogs)
        # GNOME's own dialogs, which Qt takes from GTK through its platform theme, without a
        # portal (as outside a sandbox). The remembered folder is not the working folder nor
        # the home folder, where a chooser that ignored it would open.
        PROGRAM_DESKTOP=(XDG_CURRENT_DESKTOP=GNOME)
        DIALOG_ROLE=GtkFileChooserDialog
        printf '{"last_output_folder": "%s"}' "$OUT_DIR" >"$SETTINGS_FILE"
        x_write_midi "$X_WORK/LOUD.MID" notes
        start_program file
        choose_file "$X_WORK/LOUD.MID"
        wait_for_dialog "$FOLDER_DIALOG_TITLE"
        xdotool key Return
        wait_for_exit
        expect_status 0
        expect_output "✅ CSV exported: $OUT_DIR/LOUD_timecode.csv"
        expect_file "$OUT_DIR/LOUD_timecode.csv" "$CUE_SHEET"
        expect_file "$SETTINGS_FILE" "{\"last_output_folder\": \"$OUT_DIR\"}"
        expect_no_file "$X_WORK/LOUD_timecode.csv"
        # GTK's list of recently used files, its settings folder and the desktop's settings
        # (dconf) are the desktop's own, kept as on any GNOME desktop.
        expect_home_holds_only_settings ./.local/share/recently-used.xbel ./.config/gtk-3.0 \
            ./.config/dconf/user
        ;;
    message_box_dev_null_written | wayland_message_box_dev_null | message_box_dev_full_written)
        output=dev-null
        [ "$CASE" != message_box_dev_full_written ] || output=dev-full
        start_program "$output"
        choose_file "$SONG_MID"
        choose_folder "$OUT_DIR"
        expect_box_and_press_return "$WRITTEN_BOX"
        wait_for_exit
        expect_status 0
        expect_file "$OUT_DIR/song_timecode.csv" "$CUE_SHEET"
        [ "$output" != dev-full ] || expect_line_not_written "No space left on device"
        # The box leaves nothing behind in the home folder but the settings file.
        expect_home_holds_only_settings
        ;;
    wayland_exit_event_threads_starved)
        # Held so, a program whose end waits for that thread (Qt 6.4's Wayland platform, torn
        # down) hangs at nearly every end; the run is made a few times so that an end that
        # slips past it now and then does not hide it.
        for round in 1 2 3 4 5 6; do
            # The socket's reader writes the output there as the session's user.
            : >"$X_WORK/stdout"
            give_work_to_the_session
            start_program socket
            choose_file "$SONG_MID"
            choose_folder "$OUT_DIR"
            expect_box "$WRITTEN_BOX"
            hold_wayland_event_thread
            press_key "$MESSAGE_BOX_TITLE" Return
            wait_for_exit
            expect_status 0
            expect_output "$WRITTEN_LINE"
            # The thread ended with the program, having been held on the way (the key
            # itself went through it).
            x_wait_for_exit "$HOLDER_PID"
            HOLDER_PID=
            grep -qx 'held [1-9][0-9]* times' "$X_WORK/held" ||
                fail "the thread was not held: $(cat "$X_WORK/held" "$X_WORK/held.err")"
            echo "round $round: the program ended; its event thread $(tail -n 1 "$X_WORK/held")"
        done
        ;;
    message_box_dev_null_no_file)
        start_program dev-null
        cancel_file_dialog
        wait_for_exit "$MESSAGE_BOX_TITLE"
        expect_status 1
        ;;
    message_box_dev_null_no_notes)
        start_program dev-null
        choose_file "$X_WORK/silent.mid"
        choose_folder "$OUT_DIR"
        expect_box_and_press_return "$NO_NOTES_BOX"
        wait_for_exit
        expect_status 1
        expect_folder_empty "$OUT_DIR"
        ;;
    message_box_closed_no_folder)
        start_program closed
        choose_file "$SONG_MID"
        cancel_folder_chooser
        wait_for_exit "$MESSAGE_BOX_TITLE"
        expect_status 1
        expect_folder_empty "$OUT_DIR"
        ;;
    message_box_socket_written)
        start_program socket
        choose_file "$SONG_MID"
        choose_folder "$OUT_DIR"
        expect_box_and_press_return "$WRITTEN_BOX"
        wait_for_exit
        expect_status 0
        expect_output "$WRITTEN_LINE"
        ;;
    message_box_regular_file_no_box | wayland_app_id)
        start_program file
        cancel_file_dialog
        wait_for_exit "$MESSAGE_BOX_TITLE"
        expect_status 1
        expect_output "$NO_FILE_LINE"
        ;;
    message_box_pipe_no_box)
        start_program pipe
        choose_file "$X_WORK/silent.mid"
        choose_folder "$OUT_DIR"
        wait_for_exit "$MESSAGE_BOX_TITLE"
        expect_status 1
        x_wait_for_exit "$HELPER_PID"
        HELPER_PID=
        expect_output "$NO_NOTES_LINE"
        ;;
    message_box_terminal_no_box)
        start_program terminal
        cancel_file_dialog
        wait_for_exit "$MESSAGE_BOX_TITLE"
        expect_status 1
        # A terminal turns the line feed into CR LF.
        grep -qF -- "$NO_FILE_LINE" "$X_WORK/stdout" || fail "the line did not reach the terminal"
        ;;
    message_box_pipe_gone_no_box)
        start_program gone-pipe
        choose_file "$SONG_MID"
        choose_folder "$OUT_DIR"
        wait_for_exit "$MESSAGE_BOX_TITLE"
        expect_status 0
        expect_file "$OUT_DIR/song_timecode.csv" "$CUE_SHEET"
        expect_line_not_written "Broken pipe"
        ;;
    desktop_progress_window | wayland_progress_window)
        run_progress_window
        ;;
    desktop_progress_window_signals)
        run_progress_window_signals
        ;;
    gnome_progress_window)
        PROGRAM_DESKTOP=(XDG_CURRENT_DESKTOP=GNOME)
        DIALOG_ROLE=GtkFileChooserDialog
        run_progress_window
        ;;
    show_in_folder_* | gnome_show_in_folder_* | wayland_show_in_folder_*)
        if [ "${CASE%%_*}" = gnome ]; then
            PROGRAM_DESKTOP=(XDG_CURRENT_DESKTOP=GNOME)
            DIALOG_ROLE=GtkFileChooserDialog
        fi
        run_show_in_folder "${CASE##*show_in_folder_}"
        ;;
    *)
        fail "no such case"
        ;;
esac
echo "PASS ($CASE)"
