# Running Cuewright on a Wayland compositor of its own (sway, headless, no XWayland) with Qt's
# wayland platform, and answering its windows with wtype, as a person would from the keyboard;
# swaymsg tells the windows' titles and app ids.
#
# sway refuses to run as root. Run as root, the compositor, the session bus and the program
# run as the unprivileged user 65534 (nobody), in a work folder of that user's under /tmp
# (the caller's TMPDIR, or the clone, may lie where it cannot go), with a copy of the program
# there; run as anyone else, as that user in TMPDIR.
#
# Sourced after x_session.bash, whose waits, session bus (x_clean_env) and MIDI files it
# uses. The caller defines fail MESSAGE (which must not return), calls w_make_work, then
# w_start_session, and calls w_stop_compositor (which stops the bus too) and removes X_WORK
# on its way out.

W_SWAY_PID=
W_KEYBOARD_PID=
W_WAYLAND_DISPLAY=
W_SWAYSOCK=
# The window that w_wait_for_window found: its app id.
W_APP_ID=

# The route the program takes is a desktop user's on sway: its windows ask for decorations
# through xdg-decoration and sway answers that it draws them itself, so Qt's own decoration
# plugin (bradient) is not loaded. On the way, before each window is shown, Qt asks its EGL
# buffer integration whether it can draw decorations; that sets up EGL on the compositor's
# display, and Mesa loads its driver (swrast_dri.so without a GPU, the GPU's own with one),
# which it unloads again at exit, before the sanitizers' leak check. QT_WAYLAND_DISABLE_
# WINDOWDECORATION=1 would skip that question, and with it EGL, which no user's run does, so
# it stays unset.
#
# Makes X_WORK, owned by the user that runs the session, and sets X_AS_USER to the command
# that runs a command as that user. Under root TMPDIR becomes X_WORK/tmp, so that the
# program's own temporary files are that user's too.
w_make_work() {
    # Under a sanitizer build (scripts/sanitize), each allocation's whole stack is kept, not
    # only the frames that frame pointers reach: an allocation made inside the driver, whose
    # code is gone by the leak check, still shows the Qt frames that called it, which the
    # suppressions name.
    [ -z "${ASAN_OPTIONS:-}" ] || export ASAN_OPTIONS=$ASAN_OPTIONS:fast_unwind_on_malloc=0
    X_AS_USER=()
    if [ "$(id -u)" -eq 0 ]; then
        X_AS_USER=(setpriv --reuid=65534 --regid=65534 --clear-groups --)
        X_WORK=$(mktemp -d /tmp/cuewright-wayland-XXXXXX)
        mkdir "$X_WORK/tmp"
        # A sanitizer build's leak suppressions (scripts/sanitize), copied where that user
        # may read them.
        if [[ ${LSAN_OPTIONS:-} =~ suppressions=([^:]*) ]]; then
            cp -- "${BASH_REMATCH[1]}" "$X_WORK/leaks.supp"
            export LSAN_OPTIONS=${LSAN_OPTIONS/"suppressions=${BASH_REMATCH[1]}"/suppressions=$X_WORK/leaks.supp}
        fi
        chown -R 65534:65534 "$X_WORK"
        export TMPDIR=$X_WORK/tmp
    else
        X_WORK=$(mktemp -d "${TMPDIR:-/tmp}/cuewright-wayland-XXXXXX")
    fi
}

# Hands everything in X_WORK to the session's user.
w_give_work() {
    [ "$(id -u)" -ne 0 ] || chown -R 65534:65534 "$X_WORK"
}

# Fails when this run's compositor has ended.
w_check_compositor() {
    if ! kill -0 "$W_SWAY_PID" 2>/dev/null; then
        tail -n 20 "$X_WORK/sway.log" >&2
        fail "the compositor (sway) has ended"
    fi
}

# Starts a session whose home folder is $1: hands X_WORK (the home folder, the MIDI files,
# the program's copy) to its user, starts its bus (x_clean_env) and sway headless in it, and
# waits until sway's Wayland socket and IPC socket are there; leaves them in
# W_WAYLAND_DISPLAY and W_SWAYSOCK.
w_start_session() {
    local began=$SECONDS runtime=$X_WORK/runtime socket
    printf '%s\n' 'xwayland disable' 'output HEADLESS-1 resolution 1280x1024' \
        >"$X_WORK/sway.config"
    mkdir -p "$runtime"
    w_give_work
    x_clean_env "$1"
    (cd "$X_WORK" && exec "${X_ENV[@]}" WLR_BACKENDS=headless WLR_RENDERER=pixman \
        WLR_LIBINPUT_NO_DEVICES=1 sway --config "$X_WORK/sway.config") \
        >"$X_WORK/sway.log" 2>&1 </dev/null &
    W_SWAY_PID=$!
    while true; do
        W_WAYLAND_DISPLAY=
        W_SWAYSOCK=
        for socket in "$runtime"/wayland-*; do
            [ -S "$socket" ] && W_WAYLAND_DISPLAY=${socket##*/}
        done
        for socket in "$runtime"/sway-ipc.*.sock; do
            [ -S "$socket" ] && W_SWAYSOCK=$socket
        done
        if [ -n "$W_WAYLAND_DISPLAY" ] && [ -n "$W_SWAYSOCK" ] &&
            w_run swaymsg -t get_version >/dev/null 2>&1; then
            break
        fi
        w_check_compositor
        x_check_time "$began" "starting sway"
        sleep 0.1
    done
    # A keyboard that stays, as a user's does. The seat of a headless sway has none, and each
    # wtype call's keyboard comes and goes: a client hears of it, then asks for its events,
    # and one slow to ask (on a busy machine) gets none of the keys of a call that has ended
    # meanwhile. This one is there before the program starts, so every call's keys reach it.
    w_run wtype -s 86400000 >>"$X_WORK/sway.log" 2>&1 </dev/null &
    W_KEYBOARD_PID=$!
    until w_run swaymsg -r -t get_seats 2>/dev/null |
        jq -e 'any(.[].capabilities; . != 0)' >/dev/null 2>&1; do
        kill -0 "$W_KEYBOARD_PID" 2>/dev/null || fail "the lasting keyboard (wtype) has ended"
        w_check_compositor
        x_check_time "$began" "waiting for sway's seat to have a keyboard"
        sleep 0.1
    done
}

# Stops the compositor, then the session bus.
w_stop_compositor() {
    x_stop_process "$W_KEYBOARD_PID"
    W_KEYBOARD_PID=
    x_stop_process "$W_SWAY_PID"
    W_SWAY_PID=
    x_stop_bus
}

# Runs a command in the session: as its user, in the clean environment, on its compositor.
w_run() {
    "${X_ENV[@]}" WAYLAND_DISPLAY="$W_WAYLAND_DISPLAY" SWAYSOCK="$W_SWAYSOCK" "$@"
}

# The focused window titled exactly $1, as "APP_ID SHELL", if there is one.
w_find_focused_window() {
    w_run swaymsg -r -t get_tree 2>/dev/null |
        jq -r --arg title "$1" '[.. | objects | select(.name? == $title and .focused? == true)]
            | first // empty | "\(.app_id) \(.shell)"' 2>/dev/null || true
}

# Waits until the window titled $1 is on screen and has the keyboard focus, while process $2
# runs; it must be a Wayland window (xdg-shell) with the app id $3. Leaves its app id in
# W_APP_ID.
w_wait_for_window() {
    local title=$1 pid=$2 app_id=$3 began=$SECONDS found
    while true; do
        found=$(w_find_focused_window "$title")
        [ -z "$found" ] || break
        w_check_compositor
        kill -0 "$pid" 2>/dev/null || fail "the program ended without showing \"$title\""
        x_check_time "$began" "waiting for \"$title\""
        sleep 0.2
    done
    W_APP_ID=${found% *}
    [ "${found#* }" = xdg_shell ] || fail "\"$title\" is a window of ${found#* }, not xdg_shell"
    [ "$W_APP_ID" = "$app_id" ] || fail "\"$title\" has the app id \"$W_APP_ID\", not \"$app_id\""
    # Let the window settle (a dialog's line edit takes the focus as it is shown).
    sleep 0.5
}

# Each wtype call makes a keyboard of its own, with a keymap of its own: its first key press
# is a Shift, a little before the keys that count, since the first key of a call can be lost.
W_TYPE=(wtype -k Shift_L -s 100)

# The number of windows titled exactly $1.
w_count_windows() {
    w_run swaymsg -r -t get_tree 2>/dev/null |
        jq --arg title "$1" '[.. | objects | select(.name? == $title)] | length' 2>/dev/null ||
        echo 0
}

# Waits until there are $2 windows titled $1 but at most 5 seconds (then fails, when $3 says
# for what), or until process $4 ends; tells whether the count was reached.
w_wait_for_count() {
    local title=$1 count=$2 what=$3 pid=$4 began=$SECONDS
    while [ "$(w_count_windows "$title")" -ne "$count" ]; do
        kill -0 "$pid" 2>/dev/null || return 0
        w_check_compositor
        if [ "$SECONDS" -ge $((began + 5)) ]; then
            [ -z "$what" ] || fail "out of time $what"
            return 1
        fi
        sleep 0.2
    done
}

# The keys wtype sends can still be lost on a loaded machine (the window has the
# compositor's focus a moment before the toolkit takes it), so a key that has not had its
# effect within 5 seconds is sent again, three times at most; each case's next key is
# harmless where the program has ended or moved on.

# Presses key $3 (an XKB name: Return, Escape) in the window titled $1, of process $2, until
# that window is gone.
w_press_until_gone() {
    local title=$1 pid=$2 attempt
    for attempt in 1 2 3; do
        w_run "${W_TYPE[@]}" -k "$3"
        ! w_wait_for_count "$title" 0 "" "$pid" || return 0
        echo "\"$title\" is still there after $3 (attempt $attempt); pressing it again" >&2
    done
    fail "\"$title\" did not go on $3, pressed three times"
}

# Replaces what the line edit of the focused dialog titled $1, of process $2, holds with $3
# and presses Return, in one wtype call, until the dialog is gone. A key lost on the way
# shows as the dialog's "not found" box, titled as the dialog, which is closed first.
w_type_path_and_return() {
    local title=$1 pid=$2 path=$3 attempt
    for attempt in 1 2 3; do
        w_run "${W_TYPE[@]}" -M ctrl a -m ctrl -d 30 "$path" -s 300 -k Return
        ! w_wait_for_count "$title" 0 "" "$pid" || return 0
        echo "\"$title\" did not take the path typed (attempt $attempt); typing it again" >&2
        if [ "$(w_count_windows "$title")" -ge 2 ]; then
            w_run "${W_TYPE[@]}" -k Return
            w_wait_for_count "$title" 1 "closing the \"not found\" box" "$pid"
        fi
    done
    fail "\"$title\" did not take the path $path, typed three times"
}

# Presses key $4 with modifier $3 held (an XKB key name and wtype's modifier name: s and alt
# for Alt+S) in the window titled $1, of process $2, until that window is gone.
w_press_chord_until_gone() {
    local title=$1 pid=$2 attempt
    for attempt in 1 2 3; do
        w_run "${W_TYPE[@]}" -M "$3" -k "$4" -m "$3"
        ! w_wait_for_count "$title" 0 "" "$pid" || return 0
        echo "\"$title\" is still there after $3+$4 (attempt $attempt); pressing it again" >&2
    done
    fail "\"$title\" did not go on $3+$4, pressed three times"
}
