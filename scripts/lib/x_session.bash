# Running Cuewright on an X server of its own (Xvfb) and answering its windows with xdotool,
# as a person would from the keyboard. There is no window manager: a window is answered once
# it is on screen and has the keyboard focus.
#
# Sourced by scripts/screenshots, scripts/check-package and tests/desktop. The caller sets
# X_WORK to a scratch folder of its own and defines fail MESSAGE (which must not return).

# Limit for each wait (the server to start, a window to show, the program to end). Generous:
# the machine may be shared and slow.
X_STEP_SECONDS=${CUEWRIGHT_DESKTOP_STEP_SECONDS:-90}
XVFB_PID=
X_WINDOW_ID=

FILE_DIALOG_TITLE="Select a MIDI File"
FOLDER_DIALOG_TITLE="Select Folder to Save the CSV File"
MESSAGE_BOX_TITLE="Cuewright"

# Ends a process this script started, if it still runs.
x_stop_process() {
    local pid=$1
    if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    fi
}

# Starts Xvfb and exports DISPLAY. $1: screen size, 1280x1024 when not given. The display
# number is drawn at random from a wide range, not the first free one: servers of other runs
# start and stop beside this one, and one that is just going away may still remove the
# socket of a display number that has been handed on. Xvfb writes the number to -displayfd
# once it accepts connections; a number in use makes it exit, and another is tried.
x_start_server() {
    local attempt display
    for attempt in 1 2 3 4 5 6 7 8 9 10; do
        display=$((100 + (RANDOM * 32768 + RANDOM) % 30000))
        : >"$X_WORK/display"
        Xvfb ":$display" -displayfd 3 -screen 0 "${1:-1280x1024}x24" -nolisten tcp \
            3>"$X_WORK/display" 2>"$X_WORK/xvfb.log" &
        XVFB_PID=$!
        local deadline=$((SECONDS + X_STEP_SECONDS))
        until [ "$(wc -l <"$X_WORK/display")" -ge 1 ]; do
            if ! kill -0 "$XVFB_PID" 2>/dev/null; then
                wait "$XVFB_PID" 2>/dev/null || true
                XVFB_PID=
                break
            fi
            [ "$SECONDS" -lt "$deadline" ] || fail "out of time starting Xvfb"
            sleep 0.1
        done
        if [ -n "$XVFB_PID" ]; then
            export DISPLAY=":$display"
            return 0
        fi
    done
    cat "$X_WORK/xvfb.log" >&2
    fail "Xvfb did not start"
}

x_stop_server() {
    x_stop_process "$XVFB_PID"
    XVFB_PID=
}

# What env needs to leave out of the caller's environment for a clean one: the places of the
# caller's own session, and what Qt guesses the desktop from (a platform theme would bring the
# desktop's own file dialogs in place of Qt's).
X_UNSET_SESSION=(-u QT_QPA_PLATFORM -u QT_QPA_PLATFORMTHEME -u XDG_CURRENT_DESKTOP
    -u XDG_SESSION_DESKTOP -u DESKTOP_SESSION -u KDE_FULL_SESSION -u GNOME_DESKTOP_SESSION_ID
    -u XDG_CONFIG_HOME -u XDG_DATA_HOME -u XDG_CACHE_HOME -u XDG_STATE_HOME -u WAYLAND_DISPLAY
    -u SESSION_MANAGER)

# Runs a command in a clean environment whose home folder is $1, on this X server.
x_clean_env() {
    local home=$1
    shift
    mkdir -p "$X_WORK/runtime"
    chmod 700 "$X_WORK/runtime"
    env "${X_UNSET_SESSION[@]}" \
        HOME="$home" XDG_RUNTIME_DIR="$X_WORK/runtime" DISPLAY="$DISPLAY" "$@"
}

# The visible window titled exactly $1, if any.
x_find_window() {
    xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | head -n 1 || true
}

# Waits until the window titled $1 is on screen and has the keyboard focus, while process $2
# runs; leaves it in X_WINDOW_ID and puts the pointer over it.
x_wait_for_window() {
    local title=$1 pid=$2
    local deadline=$((SECONDS + X_STEP_SECONDS))
    X_WINDOW_ID=
    while true; do
        X_WINDOW_ID=$(x_find_window "$title")
        if [ -n "$X_WINDOW_ID" ] &&
            [ "$(xdotool getwindowfocus 2>/dev/null || true)" = "$X_WINDOW_ID" ]; then
            break
        fi
        kill -0 "$pid" 2>/dev/null || fail "the program ended without showing \"$title\""
        [ "$SECONDS" -lt "$deadline" ] || fail "out of time waiting for \"$title\""
        sleep 0.2
    done
    xdotool mousemove --window "$X_WINDOW_ID" 50 50
    # Let the window settle (a dialog's line edit takes the focus as it is shown).
    sleep 0.5
}

# Replaces what the focused dialog's line edit holds with $1 and presses Return.
x_type_path_and_return() {
    xdotool key --clearmodifiers ctrl+a
    xdotool type --delay 30 -- "$1"
    sleep 0.3
    xdotool key Return
}

# The text of the message box in X_WINDOW_ID, as a person would copy it: a triple click on
# the text selects it all, which puts it in the primary selection, read while the program
# still owns it. Clicks go down the upper half of the box (the OK button lies below), at
# mid-width, until one selects exactly $1, the text expected: a click beside the text selects
# nothing, and on a busy machine a triple click can come out as a double click, which selects
# one word only. Prints $1 when found, else the longest text selected (not counting what the
# selection held before, a dialog's path say), so that the caller can tell what it saw.
x_message_box_text() {
    local expected=$1
    local WIDTH HEIGHT X Y SCREEN
    eval "$(xdotool getwindowgeometry --shell "$X_WINDOW_ID")"
    local y attempt text before longest=
    before=$(timeout 20 xclip -o -selection primary 2>/dev/null || true)
    for ((y = 6; y <= HEIGHT / 2; y += 4)); do
        for attempt in 1 2; do
            xdotool mousemove --window "$X_WINDOW_ID" $((WIDTH / 2)) "$y" \
                click --repeat 3 --delay 60 1
            sleep 0.3
            text=$(timeout 20 xclip -o -selection primary 2>/dev/null || true)
            if [ "$text" = "$expected" ]; then
                printf '%s\n' "$text"
                return 0
            fi
            if [ -z "$text" ] || [ "$text" = "$before" ]; then
                break
            fi
            if [ ${#text} -gt ${#longest} ]; then
                longest=$text
            fi
        done
    done
    [ -n "$longest" ] || fail "no message text could be selected in the box"
    printf '%s\n' "$longest"
}

# Waits until process $1 ends and leaves its exit status in X_STATUS. With $2 = no-box, a
# message box titled Cuewright showing up meanwhile is a failure.
x_wait_for_exit() {
    local pid=$1 watch=${2:-}
    local deadline=$((SECONDS + X_STEP_SECONDS))
    while kill -0 "$pid" 2>/dev/null; do
        if [ "$watch" = no-box ] && [ -n "$(x_find_window "$MESSAGE_BOX_TITLE")" ]; then
            fail "a message box appeared"
        fi
        [ "$SECONDS" -lt "$deadline" ] || fail "out of time waiting for the program to end"
        sleep 0.2
    done
    X_STATUS=0
    wait "$pid" || X_STATUS=$?
}

# Screenshot of window $1 into the PNG file $2.
x_screenshot() {
    import -window "$1" "$2"
}

# A small Standard MIDI File at $1 (480 ticks per quarter note, one track): with $2 = notes,
# struck notes C2, D2 and F#2 half a beat apart and C2 again; with $2 = silent, only Note Off
# and velocity-0 Note On events.
x_write_midi() {
    local track
    if [ "$2" = silent ]; then
        track='\x00\x80\x24\x40\x00\x90\x26\x00\x00\xff\x2f\x00'
    else
        track='\x00\x90\x24\x64\x81\x70\x90\x26\x64\x81\x70\x90\x2a\x64\x81\x70\x90\x24\x64\x00\xff\x2f\x00'
    fi
    local length
    length=$(printf "$track" | wc -c)
    {
        printf 'MThd\x00\x00\x00\x06\x00\x00\x00\x01\x01\xe0'
        printf 'MTrk\x00\x00\x00'
        printf "\\x$(printf '%02x' "$length")"
        printf "$track"
    } >"$1"
}
