#!/usr/bin/env bash
# CPU that rovan and dorvik use while their line is pulled out, and how long
# they take to poll again once it is back. Runs the Release build's programs
# headless with one simulated line each: the line is pulled after 3 s for
# 15 s; CPU is read from /proc over 10 s of the loss.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT
mkdir -p "$work/rovan/TXT" "$work/dorvik/TXT" "$work/lines" "$work/msg"
chmod 700 "$work/msg"
printf '1  Com1\r\n' > "$work/rovan/TXT/基站.Txt"
printf '0071\r\n' > "$work/rovan/TXT/点菜机.Txt"
printf '1COM3\r\n' > "$work/dorvik/TXT/基站.txt"
printf '0071\r\n' > "$work/dorvik/TXT/点菜机.txt"
export COMPORT_DIR="$work/lines" HOSTMSG_DIR="$work/msg" QT_QPA_PLATFORM=offscreen ROVAN_MSGSERV_PORT=0

"$build/tools/terminal-sim/terminal-sim" --port Com1 --terminal 7 --unplug 3:15 --seconds 30 --quiet >/dev/null 2>&1 &
"$build/tools/station-sim/station-sim" --port COM3 --terminal 7 --unplug 3:15 --seconds 30 >/dev/null 2>&1 &
sleep 0.5
ROVAN_HOME="$work/rovan" "$build/rovan/hub/rovan" 0 2>/dev/null &
rovan=$!
DORVIK_HOME="$work/dorvik" "$build/dorvik/ui/dorvik" DEBUG 2>/dev/null &
dorvik=$!
ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
sleep 5
r0=$(ticks $rovan) d0=$(ticks $dorvik)
sleep 10
r1=$(ticks $rovan) d1=$(ticks $dorvik)
hz=$(getconf CLK_TCK)
awk -v r=$((r1 - r0)) -v d=$((d1 - d0)) -v hz="$hz" 'BEGIN {
  printf "CPU while the line is gone (10 s): rovan %.2f %%, dorvik %.2f %% of one core (goal < 1 %%)\n", r / hz / 10 * 100, d / hz / 10 * 100 }'
sleep 9
grep -a "line lost\|line back" "$work/rovan/rovan.txt" | sed 's/^/rovan:  /'
cat "$work/dorvik/TXT/SYS/"* | iconv -f GBK -t UTF-8 | grep "COM3 lost\|COM3 back" | sed 's/^/dorvik: /'
