#!/usr/bin/env bash
# Time from starting the program to its file dialog being visible, under a virtual X server:
#   bench/measure_startup.sh [PROGRAM] [RUNS]
# The dialog is looked for every few milliseconds with xdotool search (xdotool's own --sync
# looks only every half second, which would round every run up to a multiple of that).
# PROGRAM defaults to build-release/cuewright (the release preset). Prints every run and the
# median, in seconds. Needs Xvfb, xdotool and xdpyinfo (scripts/install-deps test).
set -euo pipefail
cd "$(dirname "$0")/.."
PROGRAM=${1:-build-release/cuewright}
RUNS=${2:-7}

if [ ! -x "$PROGRAM" ]; then
  cmake --preset release >/dev/null
  cmake --build --preset release --target cuewright >/dev/null
fi

X_WORK=$(mktemp -d)
app_pid=
fail() {
  echo "bench/measure_startup.sh: $*" >&2
  exit 1
}
cleanup() {
  x_stop_process "$app_pid"
  x_stop_server
  rm -rf "$X_WORK"
}
trap cleanup EXIT
# shellcheck source=../scripts/lib/x_session.bash
source scripts/lib/x_session.bash
x_start_server 1280x800
x_clean_env "$X_WORK/home"
mkdir -p "$X_WORK/home"

times=()
cpus=()
for run in $(seq 1 "$RUNS"); do
  start=$EPOCHREALTIME
  "${X_ENV[@]}" "$PROGRAM" >/dev/null 2>&1 &
  app_pid=$!
  until xdotool search --onlyvisible --name "$FILE_DIALOG_TITLE" >/dev/null 2>&1; do
    kill -0 "$app_pid" 2>/dev/null || fail "the program ended before showing its dialog"
    sleep 0.01
  done
  end=$EPOCHREALTIME
  # CPU time the program used up to then (user + system, in clock ticks), which a busy
  # machine stretches less than the wall time.
  cpu=$(awk -v hz="$(getconf CLK_TCK)" '{ printf "%.3f", ($14 + $15) / hz }' "/proc/$app_pid/stat")
  x_stop_process "$app_pid"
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
