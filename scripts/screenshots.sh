#!/usr/bin/env bash
# Pictures of the windows as operators see them, for the README and for
# anyone who would rather look than read: builds if needed, runs the
# demonstration restaurant (both programs with the simulators) on a private
# X server (with openbox when it is installed), drives it to each page and
# writes PNGs into docs/screens/. Re-run when a window changes, and look at
# the pictures before committing them.
#
# usage: scripts/screenshots.sh [BUILD_FOLDER]   (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=${1:-build}
out="$root/docs/screens"

for tool in Xvfb xdotool import socat; do
  command -v "$tool" >/dev/null || { echo "screenshots: $tool is missing (bash scripts/install-deps.sh)" >&2; exit 1; }
done
if [[ ! -x "$build/rovan/hub/rovan" || ! -x "$build/dorvik/ui/dorvik" || ! -x "$build/tools/demo-host/demo-host" ]]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DRD_TESTS=OFF >/dev/null
  cmake --build "$build" >/dev/null
fi
mkdir -p "$out"
work=$(mktemp -d)

# A private display: the first free number from 90 on.
display=90
while [[ -e /tmp/.X11-unix/X$display || -e /tmp/.X$display-lock ]]; do display=$((display + 1)); done
Xvfb ":$display" -screen 0 1360x768x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
manager=
cleanup() {
  [[ -n "$manager" ]] && kill "$manager" 2>/dev/null
  kill "$xvfb" 2>/dev/null
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
export DISPLAY=":$display"
for _ in $(seq 50); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done
if command -v openbox >/dev/null; then
  openbox >/dev/null 2>&1 &
  manager=$!
  sleep 1
fi
unset QT_QPA_PLATFORM
export ROVAN_METRICS_ADDRESS=127.0.0.1:0 DORVIK_METRICS_ADDRESS=127.0.0.1:0

programs=("$build/tools/terminal-sim/terminal-sim" "$build/tools/station-sim/station-sim"
          "$build/tools/demo-host/demo-host" "$build/rovan/hub/rovan" "$build/dorvik/ui/dorvik")
# One demonstration run of SECONDS in the background; its log in $work.
run() {
  DEMO_SECONDS=$1 bash scripts/demo-restaurant.sh "$work/demo" "${programs[@]}" >"${SCREENSHOTS_LOG:-/dev/null}" 2>&1 &
  demo=$!
}
pid_of() { pgrep -n -f "^$(readlink -f "$build")/$1" || pgrep -n -x "$1"; }
# The main window of a program (the largest one it shows).
main_window() {
  local best= size=0
  for _ in $(seq 25); do
    for id in $(xdotool search --onlyvisible --pid "$(pid_of "$1")" 2>/dev/null); do
      eval "$(xdotool getwindowgeometry --shell "$id")"
      if ((WIDTH * HEIGHT > size)); then size=$((WIDTH * HEIGHT)); best=$id; fi
    done
    ((size > 300 * 300)) && break
    sleep 0.2
  done
  echo "$best"
}
shot() { import -window root "$out/$1.png"; echo "screenshots: $1.png"; }
# What the screen shows where a program's main window is, other windows on
# top included.
shot_window() {
  local id
  id=$(main_window "$1")
  if [[ -z "$id" ]]; then
    echo "screenshots: $1 shows no window for $2" >&2
    return
  fi
  import -window "$id" -screen "$out/$2.png"
  echo "screenshots: $2.png"
}
# Closes a program's small message boxes (Enter on each).
dismiss_boxes() {
  for id in $(xdotool search --onlyvisible --pid "$(pid_of "$1")" 2>/dev/null); do
    eval "$(xdotool getwindowgeometry --shell "$id")"
    if ((WIDTH < 400 && HEIGHT < 200)); then xdotool windowactivate --sync "$id" key Return 2>/dev/null || true; fi
  done
  sleep 0.5
}
# Clicks at a point of a program's main window.
click() {
  local id
  id=$(main_window "$1")
  xdotool mousemove --window "$id" "$2" "$3" click 1
  sleep "${4:-1}"
}

# 1. The demonstration as it runs: both windows side by side after 1 s,
#    Dorvik's login up, Rovan's traffic log flowing; both downloads at 15 s.
run 30
sleep 5
shot login-and-monitoring
sleep 20
shot downloads
shot_window rovan rovan-download
wait "$demo" || true

# 2. Link tests: Rovan tests terminals 1 and 2 of Com1, Dorvik terminal 7
#    once its operator has logged in; then Dorvik's four tabs.
ROVAN_DEMO_DOWNLOAD= DORVIK_DEMO_DOWNLOAD= ROVAN_DEMO_TRAFFIC= ROVAN_DEMO_LINK_TEST=Com1:1,2 \
  DORVIK_DEMO_TEST=7 DORVIK_DEMO_LOGIN=1:1234 run 40
sleep 8
dismiss_boxes dorvik
click dorvik 100 45
shot link-tests
shot_window rovan rovan-link-test
shot_window dorvik dorvik-test
# Rovan's monitoring page (its first picture button).
click rovan 28 28
shot_window rovan rovan-monitoring
kill "$demo" 2>/dev/null || true
wait "$demo" 2>/dev/null || true

# 3. Dorvik's other tabs with an operator logged in and nothing running:
#    监测, 下载, 基站 (the station configured as channel 0, station 1 with
#    确定, then listed by 刷新基站信息).
# The station's line is pulled out at 7 s for 3 s: the pictures come after.
ROVAN_DEMO_DOWNLOAD= DORVIK_DEMO_DOWNLOAD= DORVIK_DEMO_LOGIN=1:1234 run 45
sleep 12
dismiss_boxes dorvik
for tab in "monitoring 35" "download 165" "station 235"; do
  set -- $tab
  click dorvik "$2" 45 2
  if [[ $1 == station ]]; then
    click dorvik 87 203 4
    dismiss_boxes dorvik
    click dorvik 570 326 2
  fi
  shot_window dorvik "dorvik-$1"
done
kill "$demo" 2>/dev/null || true
wait "$demo" 2>/dev/null || true
echo "screenshots: written to docs/screens/"
