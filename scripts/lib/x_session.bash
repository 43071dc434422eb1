# Running Cuewright on an X server of its own (Xvfb) and answering its windows with xdotool,
# as a person would from the keyboard. There is no window manager: a window is answered once
# it is on screen and has the keyboard focus.
#
# Each run has a session bus of its own (dbus-daemon), started with its clean environment
# (x_clean_env) and stopped with its server, so that nothing reaches the caller's desktop
# session and no bus is autolaunched.
#
# Sourced by tests/desktop, scripts/screenshots, scripts/check-package and
# bench/measure_startup.sh. The caller sets X_WORK to a scratch folder of its own and defines
# fail MESSAGE (which must not return).

# Limit for each wait (the server to start, a window to show, the program to end); with
# X_DEADLINE set (a value of SECONDS), no wait goes past it either. Generous: the machine may
# be shared and slow.
X_STEP_SECONDS=${CUEWRIGHT_DESKTOP_STEP_SECONDS:-90}
X_DEADLINE=
XVFB_PID=
X_BUS_PID=
X_BUS_ADDRESS=
X_BUS_CONFIG=
X_WINDOW_ID=
# The command that runs the session's processes (the bus, the program) as another user, when
# the caller sets one (wayland_session.bash does, under root).
X_AS_USER=()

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

# Tells on standard error what process $1, if it still runs, and each process below it are
# doing, so that a run that fails by waiting (a program that does not end, a window that does
# not come) says where it waits: each one's command line, each thread's state, the kernel
# function it sleeps in and its system call, its open descriptors, and every thread's stack
# as gdb tells it, where gdb is installed and may attach (as root, or where ptrace allows it).
x_report_processes() {
    local pid=$1 task stat child
    [ -n "$pid" ] && [ -d "/proc/$pid" ] || return 0
    {
        echo "--- process $pid: $(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null || true)"
        for task in "/proc/$pid"/task/*; do
            stat=$(sed -n 's/^.*) //p' "$task/stat" 2>/dev/null || true)
            echo "thread ${task##*/} (${stat%% *}): waits in $(cat "$task/wchan" 2>/dev/null ||
                true), system call $(cut -d ' ' -f 1-3 "$task/syscall" 2>/dev/null || true)"
        done
        ls -l "/proc/$pid/fd" 2>&1 | tail -n +2 || true
        # Without the lines of its own progress, nor those of source files it has not got.
        if command -v gdb >/dev/null; then
            timeout 60 gdb -p "$pid" -batch -nx -ex 'info threads' -ex 'thread apply all bt' \
                2>&1 </dev/null |
                grep -vE $'^\\[(New LWP|Thread debugging)|^Using host|^[0-9]+\t' || true
        fi
    } >&2
    for child in $(x_child_processes "$pid"); do
        x_report_processes "$child"
    done
}

# The process ids of the children of process $1, one a line. Read by the shell itself: a
# command started for each of the machine's processes takes minutes on a busy machine.
x_child_processes() {
    local stat line parent child
    for stat in /proc/[0-9]*/stat; do
        { read -r line <"$stat"; } 2>/dev/null || continue
        # After the command's name in parentheses: the state, then the parent's id.
        parent=${line##*) }
        parent=${parent#* }
        parent=${parent%% *}
        if [ "$parent" = "$1" ]; then
            child=${stat#/proc/}
            echo "${child%/stat}"
        fi
    done
}

# Fails when the time for the current wait, begun at SECONDS = $1, is up; $2 says what for.
x_check_time() {
    if [ "$SECONDS" -ge $(($1 + X_STEP_SECONDS)) ] ||
        { [ -n "$X_DEADLINE" ] && [ "$SECONDS" -ge "$X_DEADLINE" ]; }; then
        fail "out of time $2"
    fi
}

# Fails when this run's X server has ended; nothing when the run has none (on Wayland).
x_check_server() {
    [ -n "$XVFB_PID" ] || return 0
    if ! kill -0 "$XVFB_PID" 2>/dev/null; then
        tail -n 20 "$X_WORK/xvfb.log" >&2
        if [ -n "${DISPLAY:-}" ]; then
            fail "the X server on $DISPLAY (Xvfb) has ended"
        fi
        fail "Xvfb ended before it took a display"
    fi
}

# A command that fails once the server has gone (xdotool, say) fails with that cause.
set -o errtrace
trap '[ -z "$XVFB_PID" ] || x_check_server' ERR

# Starts Xvfb and exports DISPLAY once the server answers there. $1: screen size, 1280x1024
# when not given. The server picks the display itself (-displayfd without a number: the lowest
# whose sockets are free, taken by binding them, so that two servers never share one) and
# writes its number once it listens. It does not reset when its last client leaves
# (-noreset): a reset turns away whoever connects meanwhile, and every xdotool call here is a
# client that comes and goes while the program starts.
x_start_server() {
    local began=$SECONDS number=
    unset DISPLAY
    : >"$X_WORK/display"
    Xvfb -displayfd 3 -noreset -screen 0 "${1:-1280x1024}x24" -nolisten tcp \
        3>"$X_WORK/display" 2>"$X_WORK/xvfb.log" &
    XVFB_PID=$!
    until read -r number <"$X_WORK/display" && [ -n "$number" ]; do
        x_check_server
        x_check_time "$began" "starting Xvfb"
        sleep 0.1
    done
    export DISPLAY=":$number"
    until xdpyinfo -display "$DISPLAY" >/dev/null 2>&1; do
        x_check_server
        x_check_time "$began" "waiting for the X server on $DISPLAY to answer"
        sleep 0.1
    done
}

# Stops the session bus, then the server.
x_stop_server() {
    x_stop_bus
    x_stop_process "$XVFB_PID"
    XVFB_PID=
}

# Leaves in X_ENV the command line of env for a clean desktop session whose home folder is $1,
# on this X server (if there is one), under LANG=C.UTF-8, as X_AS_USER's user:
# "${X_ENV[@]}" [NAME=VALUE...] COMMAND... runs COMMAND as env's own process, so that its
# process id is that of the command. Every variable that
# picks Qt's platform, plugins, theme, input method or accessibility, GTK's backend, theme or
# portal, the desktop that Qt guesses from the session, or a session bus is unset or set here,
# and so are the places and the locale of the caller's own session; the rest (PATH, TMPDIR,
# the sanitizers' options) is the caller's. A caller that tests a desktop names it among the
# NAME=VALUE pairs (XDG_CURRENT_DESKTOP=GNOME, say). The bus is the run's own, where a desktop
# keeps it ($XDG_RUNTIME_DIR/bus); the first call starts it in this same environment, so that
# the services it starts for the program (the accessibility bus, dconf) keep their state in
# this home folder as well, and never in the caller's.
x_clean_env() {
    local runtime=$X_WORK/runtime
    X_BUS_ADDRESS=unix:path=$runtime/bus
    mkdir -p "$runtime"
    chmod 700 "$runtime"
    X_ENV=("${X_AS_USER[@]}" env -u QT_QPA_PLATFORM -u QT_QPA_PLATFORMTHEME
        -u QT_QPA_PLATFORM_PLUGIN_PATH -u QT_PLUGIN_PATH -u QT_STYLE_OVERRIDE -u QT_IM_MODULE -u QT_ACCESSIBILITY
        -u QT_LINUX_ACCESSIBILITY_ALWAYS_ON -u GTK_USE_PORTAL -u GDK_BACKEND -u GTK_THEME
        -u GTK_MODULES -u GTK3_MODULES -u GTK_IM_MODULE -u XMODIFIERS -u GSETTINGS_BACKEND
        -u XDG_CURRENT_DESKTOP -u XDG_SESSION_DESKTOP -u XDG_SESSION_TYPE -u DESKTOP_SESSION
        -u KDE_FULL_SESSION -u KDE_SESSION_VERSION -u GNOME_DESKTOP_SESSION_ID -u SNAP
        -u DBUS_SESSION_BUS_PID -u DBUS_SESSION_BUS_WINDOWID -u DBUS_STARTER_ADDRESS
        -u DBUS_STARTER_BUS_TYPE -u AT_SPI_BUS_ADDRESS -u XDG_CONFIG_HOME -u XDG_DATA_HOME
        -u XDG_CACHE_HOME -u XDG_STATE_HOME -u XDG_CONFIG_DIRS -u XDG_DATA_DIRS -u WAYLAND_DISPLAY
        -u SESSION_MANAGER -u XAUTHORITY -u LC_ALL -u LC_MESSAGES -u LANGUAGE -u DISPLAY
        HOME="$1" XDG_RUNTIME_DIR="$runtime" ${DISPLAY:+"DISPLAY=$DISPLAY"}
        DBUS_SESSION_BUS_ADDRESS="$X_BUS_ADDRESS" LANG=C.UTF-8)
    [ -n "$X_BUS_PID" ] || x_start_bus
}

# Starts the session bus of X_ENV in X_WORK (its services work there too, not in the caller's
# folder) and waits until it listens. Its configuration is dbus-daemon's own for a session,
# or X_BUS_CONFIG where x_use_own_bus_services has set it.
x_start_bus() {
    local began=$SECONDS address= config=(--session)
    [ -z "$X_BUS_CONFIG" ] || config=(--config-file="$X_BUS_CONFIG")
    : >"$X_WORK/bus-address"
    (cd "$X_WORK" && exec "${X_ENV[@]}" dbus-daemon "${config[@]}" --nofork --nopidfile \
        --address="$X_BUS_ADDRESS" --print-address=3) \
        3>"$X_WORK/bus-address" >"$X_WORK/bus.log" 2>&1 </dev/null &
    X_BUS_PID=$!
    until read -r address <"$X_WORK/bus-address" && [ -n "$address" ]; do
        if ! kill -0 "$X_BUS_PID" 2>/dev/null; then
            tail -n 20 "$X_WORK/bus.log" >&2
            X_BUS_PID=
            fail "the session bus (dbus-daemon) ended as it started"
        fi
        x_check_time "$began" "starting the session bus"
        sleep 0.1
    done
}

# The start time of process $1, whoever's child it is, which tells it from a later process
# given the same number; nothing once it has ended (a zombie has).
x_process_start() {
    sed -n 's/^.*) //p' "/proc/$1/stat" 2>/dev/null | awk '$1 != "Z" { print $20 }' || true
}

# What the bus itself answers to its method $1 (arguments after it), as dbus-send prints it;
# nothing when it does not answer.
x_ask_bus() {
    timeout 10 dbus-send --bus="$X_BUS_ADDRESS" --print-reply --dest=org.freedesktop.DBus \
        /org/freedesktop/DBus "org.freedesktop.DBus.$1" "${@:2}" 2>/dev/null || true
}

# Stops the session bus, and the services it started, which are not this script's children:
# each ends once its bus is gone, and is ended when it has not within a few seconds. Waiting
# for them means that nothing writes into the run's folders after this.
x_stop_bus() {
    [ -n "$X_BUS_PID" ] || return 0
    local name pid start services=() began=$SECONDS
    for name in $(x_ask_bus ListNames | sed -n 's/^ *string "\(:[0-9.]*\)"$/\1/p'); do
        pid=$(x_ask_bus GetConnectionUnixProcessID string:"$name" |
            sed -n 's/^ *uint32 \([0-9]*\)$/\1/p')
        start=$(x_process_start "${pid:-0}")
        [ -z "$start" ] || services+=("$pid $start")
    done
    x_stop_process "$X_BUS_PID"
    X_BUS_PID=
    for name in "${services[@]}"; do
        pid=${name% *}
        while [ "$(x_process_start "$pid")" = "${name#* }" ]; do
            if [ "$SECONDS" -ge $((began + 10)) ]; then
                kill "$pid" 2>/dev/null || true
                break
            fi
            sleep 0.1
        done
    done
}

# The visible window titled exactly $1, if any.
x_find_window() {
    xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | head -n 1 || true
}

# The role the toolkit gave window $1: GtkFileChooserDialog for GTK's file chooser, empty for
# none, as for Qt's own dialogs.
x_window_role() {
    xprop -id "$1" WM_WINDOW_ROLE 2>/dev/null |
        sed -n 's/^WM_WINDOW_ROLE(STRING) = "\(.*\)"$/\1/p' || true
}

# Waits until the window titled $1 is on screen and has the keyboard focus, while process $2
# runs; leaves it in X_WINDOW_ID and puts the pointer over it.
x_wait_for_window() {
    local title=$1 pid=$2 began=$SECONDS
    X_WINDOW_ID=
    while true; do
        X_WINDOW_ID=$(x_find_window "$title")
        if [ -n "$X_WINDOW_ID" ] &&
            [ "$(xdotool getwindowfocus 2>/dev/null || true)" = "$X_WINDOW_ID" ]; then
            break
        fi
        x_check_server
        kill -0 "$pid" 2>/dev/null || fail "the program ended without showing \"$title\""
        x_check_time "$began" "waiting for \"$title\""
        sleep 0.2
    done
    xdotool mousemove --window "$X_WINDOW_ID" 50 50
    # Let the window settle (a dialog's line edit takes the focus as it is shown). A pause, not
    # a wait: which widget inside the window has the focus is the toolkit's own, and the X
    # server, which is all this script can ask, only knows that the window has it.
    sleep 0.5
}

# Replaces what the focused dialog's line edit holds with $1 and presses Return.
x_type_path_and_return() {
    xdotool key --clearmodifiers ctrl+a
    xdotool type --delay 30 -- "$1"
    # A pause before Return, not a wait: what the line edit holds, and whether the toolkit's
    # completion list for it is still being filled, are not shown to the X server (the list is
    # an untitled window of the toolkit's that comes and goes as the path is typed), so no
    # condition this script can see stands for "the path is taken".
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

# Waits until process $1 ends and leaves its exit status in X_STATUS. With $2, a window titled
# $2 showing up meanwhile is a failure.
x_wait_for_exit() {
    local pid=$1 unwanted=${2:-} began=$SECONDS
    while kill -0 "$pid" 2>/dev/null; do
        if [ -n "$unwanted" ] && [ -n "$(x_find_window "$unwanted")" ]; then
            fail "a window \"$unwanted\" appeared"
        fi
        x_check_server
        x_check_time "$began" "waiting for the program to end"
        sleep 0.2
    done
    X_STATUS=0
    wait "$pid" || X_STATUS=$?
    x_check_server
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

# A Standard MIDI File at $1 of $2 struck notes (C4, one a tick apart, running status) in one
# track: 3 bytes a note, so that a few million take the program seconds to convert.
x_write_many_notes_midi() {
    perl -e 'my $n = shift;
        my $body = "\x00\x90\x3c\x64" . ("\x01\x3c\x64" x ($n - 1)) . "\x00\xff\x2f\x00";
        print "MThd\0\0\0\x06\0\0\0\x01\x01\xe0MTrk", pack("N", length $body), $body;' "$2" >"$1"
}

# What the destination $1 answers on the session bus to the call of its object $2's method $3
# (interface and name; arguments after it), as dbus-send prints it; asked as the session's user
# (X_AS_USER), whose bus it is. Fails when it does not answer.
x_call_on_bus() {
    "${X_ENV[@]}" timeout 30 dbus-send --bus="$X_BUS_ADDRESS" --print-reply --dest="$1" "$2" \
        "${@:3}" 2>&1
}

# Makes the session bus, which must not have started yet, one that starts only the services
# whose .service files lie in the folder $1 (made here), and none of the others the machine
# has installed: a test's stand-ins are started there and no file manager of the machine's
# is. The folder holds, where the machine has them, its own files for the accessibility bus
# and dconf, which the toolkits call on every desktop; the caller adds its own with
# x_add_bus_service. The rest of the configuration is as dbus-daemon's own for a session
# (/usr/share/dbus-1/session.conf): anyone on the bus may own any name and send anything.
x_use_own_bus_services() {
    local folder=$1 name xml
    mkdir -p "$folder"
    for name in org.a11y.Bus ca.desrt.dconf; do
        if [ -f "/usr/share/dbus-1/services/$name.service" ]; then
            cp -- "/usr/share/dbus-1/services/$name.service" "$folder/"
        fi
    done
    xml=${folder//&/&amp;}
    xml=${xml//</&lt;}
    xml=${xml//>/&gt;}
    X_BUS_CONFIG=$X_WORK/bus.conf
    # dbus-daemon wants an address to listen on, which --address replaces.
    cat >"$X_BUS_CONFIG" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <keep_umask/>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <servicedir>$xml</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
  <limit name="service_start_timeout">120000</limit>
</busconfig>
EOF
}

# Writes into the folder $1 the .service file by which the bus starts command $3... when a
# message comes for the name $2 and no program has it. Each word is single-quoted, as the bus
# reads its Exec line as a shell would, without expansions.
x_add_bus_service() {
    local folder=$1 name=$2 word exec=
    shift 2
    for word in "$@"; do
        exec+=" '${word//\'/\'\\\'\'}'"
    done
    printf '%s\n' '[D-BUS Service]' "Name=$name" "Exec=${exec# }" >"$folder/$name.service"
}

# How many times the session bus has started a program for the name $1, as its log tells.
x_bus_activations() {
    grep -cF -- "Activating service name='$1'" "$X_WORK/bus.log" || true
}

# Starts command $2... on the session bus of X_ENV, in the background and in X_WORK, and waits
# until it owns the name $1 on that bus; leaves its process id in X_SERVICE_PID. Its output
# goes to X_WORK/NAME.log. x_stop_bus ends it, as every program on the bus.
X_SERVICE_PID=
x_start_bus_service() {
    local name=$1 began=$SECONDS
    shift
    (cd "$X_WORK" && exec "${X_ENV[@]}" "$@") >"$X_WORK/$name.log" 2>&1 </dev/null &
    X_SERVICE_PID=$!
    until x_call_on_bus org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus.NameHasOwner string:"$name" | grep -qx ' *boolean true'; do
        if ! kill -0 "$X_SERVICE_PID" 2>/dev/null; then
            tail -n 20 "$X_WORK/$name.log" >&2
            fail "$1 ended before it took the name $name on the session bus"
        fi
        x_check_time "$began" "waiting for $name on the session bus"
        sleep 0.1
    done
}
