#!/usr/bin/env bash
# Time from starting the program to its file dialog being visible, under a virtual X server:
#   bench/measure_startup.sh [PROGRAM] [RUNS]
# The dialog is looked for every few milliseconds with xdotool search (xdotool's own --sync
# looks only every half second, which would round every run up to a multiple of that).
# PROGRAM defaults to build-app/cuewright (a Release build of the desktop program). Prints
# every run and the median, in seconds. Needs Xvfb and xdotool (scripts/install-deps).
set -euo pipefail
cd "$(dirname "$0")/.."
PROGRAM=${1:-build-app/cuewright}
RUNS=${2:-7}
DISPLAY_NUMBER=${CUEWRIGHT_STARTUP_DISPLAY:-95}

if [ ! -x "$PROGRAM" ]; then
  cmake -S . -B build-app -G Ninja -DCMAKE_BUILD_TYPE=Release -DCUEWRIGHT_BUILD_TESTS=OFF >/dev/null
  cmake --build build-app -j2 --target cuewright >/dev/null
  PROGRAM=build-app/cuewright
fi

home=$(mktemp -d)
Xvfb ":$DISPLAY_NUMBER" -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
xvfb_pid=$!
app_pid=
cleanup() {
  if [ -n "$app_pid" ]; then kill "$app_pid" 2>/dev/null || true; fi
  kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$home"
}
trap cleanup EXIT
for _ in $(seq 1 50); do
  DISPLAY=":$DISPLAY_NUMBER" xdotool getdisplaygeometry >/dev/null 2>&1 && break
  sleep 0.1
done

times=()
cpus=()
for run in $(seq 1 "$RUNS"); do
  start=$EPOCHREALTIME
  HOME=$home DISPLAY=":$DISPLAY_NUMBER" "$PROGRAM" >/dev/null 2>&1 &
  app_pid=$!
  until DISPLAY=":$DISPLAY_NUMBER" xdotool search --onlyvisible --name "Select a MIDI File" \
    >/dev/null 2>&1; do
    if ! kill -0 "$app_pid" 2>/dev/null; then
      echo "the program ended before showing its dialog" >&2
      exit 1
    fi
    sleep 0.01
  done
  end=$EPOCHREALTIME
  # CPU time the program used up to then (user + system, in clock ticks), which a busy
  # machine stretches less than the wall time.
  cpu=$(awk -v hz="$(getconf CLK_TCK)" '{ printf "%.3f", ($14 + $15) / hz }' "/proc/$app_pid/stat")
  kill "$app_pid" 2>/dev/null || true
  wait "$app_pid" 2>/dev/null || true
  app_pid=
  seconds=$(awk -v s="$start" -v e="$end" 'BEGIN { printf "%.3f", e - s }')
  times+=("$seconds")
  cpus+=("$cpu")
  echo "run $run: $seconds s (CPU $cpu s)"
done
median() {
  sort -g | awk '{ v[NR] = $1 } END { printf "%.3f", NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
echo "median of $RUNS runs: $(printf "%s\n" "${times[@]}" | median) s to a visible file dialog" \
  "(CPU $(printf "%s\n" "${cpus[@]}" | median) s; load average $(cut -d ' ' -f 1 /proc/loadavg))"
