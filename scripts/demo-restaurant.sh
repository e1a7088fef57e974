#!/usr/bin/env bash
# The demonstration restaurant on simulated hardware. The demonstration host
# (the point-of-sale back end) starts rovan and dorvik. Simulated
# first-generation terminals on two base-station lines (rovan) and a
# simulated second-generation station with its terminals (dorvik) open
# tables, order, query bills, ask for the time and log a waiter in; the host
# answers and relays a short message; then a line of each program is pulled
# out for 3 s and comes back, and rovan downloads the menu to a terminal. Every exchange is printed as it happens.
# Windows appear when a display is present. Ctrl-C ends everything.
#
# usage: demo-restaurant.sh FOLDER SIM STATION DEMO_HOST ROVAN DORVIK [GATEWAY CENTRAL_HOST]
# (the working folder, then the five programs); DEMO_SECONDS=S ends it after
# S seconds. DEMO_MQTT=1: the MQTT gateway (GATEWAY) starts and serves rovan
# and dorvik instead, through a mosquitto of the demonstration's own on
# 127.0.0.1, and the example central host (CENTRAL_HOST) answers; the
# demonstration host only prepares the restaurant folders.
set -euo pipefail
demo=$1 sim=$2 station=$3 demo_host=$4 rovan=$5 dorvik=$6 gateway=${7:-} central=${8:-}
mqtt=${DEMO_MQTT:-0}
if [[ $mqtt == 1 ]]; then
  [[ -x "$gateway" && -f "$central" ]] || { echo "demo: DEMO_MQTT=1 needs the gateway and the central host" >&2; exit 2; }
  for tool in mosquitto mosquitto_pub /usr/bin/python3; do
    command -v "$tool" >/dev/null || { echo "demo: DEMO_MQTT=1 needs $tool (scripts/install-deps.sh)" >&2; exit 2; }
  done
fi

rm -rf "$demo"
mkdir -p "$demo/rovan" "$demo/dorvik" "$demo/lines" "$demo/msg"
chmod 700 "$demo/msg"  # the programs refuse a message folder others could write
export COMPORT_DIR="$demo/lines" HOSTMSG_DIR="$demo/msg"
[[ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]] || export QT_QPA_PLATFORM=offscreen
seconds=${DEMO_SECONDS:-0}
# Link health for Prometheus, on local addresses only.
export ROVAN_METRICS_ADDRESS=${ROVAN_METRICS_ADDRESS:-127.0.0.1:9464}
export DORVIK_METRICS_ADDRESS=${DORVIK_METRICS_ADDRESS:-127.0.0.1:9465}
echo "demo: link health for Prometheus at http://$ROVAN_METRICS_ADDRESS/metrics (rovan)" \
  "and http://$DORVIK_METRICS_ADDRESS/metrics (dorvik)"

pids=()
stop() {
  trap - INT TERM EXIT
  # The host ends rovan with WM_CLOSE; then the simulated lines go.
  [[ -n "${host:-}" ]] && kill -INT "$host" 2>/dev/null && wait "$host" 2>/dev/null || true
  kill "${pids[@]}" 2>/dev/null || true
  wait 2>/dev/null || true
  echo "demo: stopped"
}
trap stop INT TERM EXIT

# An order record: table (7), dish (5), quantity (4), remark (12), 2, 1,
# and the time as three bytes, each sent plus one (here 12:30:10).
record() { printf '%-7s%-5s%-4s%-12s%-2s%-1s' "$1" "$2" "$3" "$4" "01" "1"; printf '\x0d\x1f\x0b'; }
order="$(record 0012 00001 0002 "")$(record 0012 00002 0001 "less spicy")$(record 0012 00003 0001 "")"

"$sim" --port Com1 --terminal 1 --terminal 2 \
  --request "1:13:00120100004" \
  --packet-size 34 --request "1:18:$order" --packet-size 50 \
  --screen 1:4 --request "1:26:0012   " \
  --request "2:5:" --request "2:29:$(printf '%-10s%-4s%-8s' terminal2 0001 1234)" \
  --seconds "$seconds" &
pids+=($!)
# Line Com2's adapter is pulled out after 6 s and comes back 3 s later:
# rovan says so and polls it again by itself.
"$sim" --port Com2 --terminal 3 --silent 4 \
  --request "3:13:00150200002" --request "3:26:0015   " --unplug 6:3 --seconds "$seconds" &
pids+=($!)

# Dorvik's station on COM3: terminal 7 opens table 18, orders two dishes and
# asks for the bill; the station asks for the time; its line is pulled out
# after 7 s for 3 s; in the download terminal 7 does not hear record 2.
item() { printf '%-6s%-4s%-24s%-6s%-2s%-10s%-4s%-2s%-2s%-6s' "$@"; }
dishes="$(item 000001 FEN GongBaoJiDing 000002 01 0000028.00 "" 01 01 "")$(item 000003 TIAO QingZhengLuYu 000001 01 0000068.00 "" 01 01 "")"
"$station" --port COM3 --terminal 7 --terminal 8 \
  --request "7:KT:00180100004" --request "7:DC:000000000018$dishes" --request "7:ZDCX:000000000018" \
  --time-query-after 3 --unplug 7:3 --download-answer 7:missing:2 --seconds "$seconds" &
pids+=($!)
sleep 0.5

# After 15 s the host shows both download pages, and the menu goes out as an
# operator would send it: dishes and categories to terminal 1 on Com1, the
# hotel name and the categories to terminals 7 and 8 of dorvik's station
# (terminal 7 misses record 2 and asks for it again); the terminals print
# what they received when their download ends.
# (A caller may set either variable, empty for no download.)
export ROVAN_DEMO_DOWNLOAD=${ROVAN_DEMO_DOWNLOAD-Com1:1:502,503} DORVIK_DEMO_DOWNLOAD=${DORVIK_DEMO_DOWNLOAD-7,8:JDMC,CLB}
args=(--rovan-home "$demo/rovan" --dorvik-home "$demo/dorvik" --rovan "$rovan"
      --dorvik "$dorvik" --message-after 4 --show-download-after 15)
# With a display, both windows appear after 1 s side by side, rovan's on its
# monitoring page with the traffic log running; operators log in with
# password 1234. The downloads still wait for the show at 15 s.
if [[ -z "${QT_QPA_PLATFORM:-}" ]]; then
  export ROVAN_DEMO_TRAFFIC=${ROVAN_DEMO_TRAFFIC-1} DORVIK_DEMO_DOWNLOAD_SHOW=2 ROVAN_DEMO_PLACE=left DORVIK_DEMO_PLACE=right
  args+=(--show-windows-after 1)
fi
[[ "$seconds" != 0 ]] && args+=(--seconds "$seconds")
if [[ $mqtt != 1 ]]; then
  "$demo_host" "${args[@]}" &
  host=$!
  wait "$host" || true
  host=
  exit 0
fi

# Through MQTT: the same restaurant folders, then a broker on a free local
# port (its persistence in the demonstration folder), the gateway as the
# programs' host and the example central host answering.
"$demo_host" --rovan-home "$demo/rovan" --dorvik-home "$demo/dorvik" --prepare-only
free_port() { /usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
mkdir -p "$demo/mosquitto"
site=demo base=rovan-dorvik/demo
for attempt in 1 2 3; do
  port=$(free_port)
  # As root mosquitto would drop to its own user, which cannot write here.
  printf '%s\n' "listener $port 127.0.0.1" "allow_anonymous true" "user $(id -un)" "persistence true" \
    "persistence_location $demo/mosquitto/" "log_dest file $demo/mosquitto/mosquitto.log" > "$demo/mosquitto/mosquitto.conf"
  mosquitto -c "$demo/mosquitto/mosquitto.conf" 2>>"$demo/mosquitto/mosquitto.log" &
  broker=$!
  for _ in $(seq 50); do
    mosquitto_pub -h 127.0.0.1 -p "$port" -t "$base/demo" -n 2>/dev/null && break
    kill -0 "$broker" 2>/dev/null || break
    sleep 0.1
  done
  kill -0 "$broker" 2>/dev/null && break  # else the port was taken meanwhile
  wait "$broker" || true
  broker=
done
[[ -n "${broker:-}" ]] || { echo "demo: mosquitto did not start (see $demo/mosquitto/mosquitto.log)"; exit 1; }
pids+=("$broker")
echo "demo: mosquitto on 127.0.0.1:$port, topics under $base (mosquitto_sub -p $port -t '$base/#' -v)"

# Window logins are judged from the gateway's operators file: the
# demonstration's operator 0001 (and 1) with password 1234.
mkdir -p "$demo/gateway"
printf '%s\n' "# operator password" "0001 1234" "1 1234" > "$demo/gateway/operators"

/usr/bin/python3 "$central" --broker "mqtt://127.0.0.1:$port" --site "$site" --state "$demo/central-ledger.db" \
  > >(sed -u 's/^/central-host: /' | tee "$demo/central-host.log") 2>&1 &
pids+=($!)
# Requests published before it subscribes would reach nobody: wait for it.
for _ in $(seq 100); do
  grep -q "subscribed to" "$demo/central-host.log" 2>/dev/null && break
  sleep 0.1
done
ROVAN_HOME="$demo/rovan" DORVIK_HOME="$demo/dorvik" "$gateway" --broker "mqtt://127.0.0.1:$port" --site "$site" \
  --state "$demo/gateway" --start rovan="$rovan" --start dorvik="$dorvik" &
host=$!

# What the demonstration host does by itself, here over the gateway's
# topics: the short messages after 4 s, the download pages after 15 s (and
# with a display, the windows after 1 s).
publish() { mosquitto_pub -h 127.0.0.1 -p "$port" -q 1 -t "$base/$1" -m "$2" || echo "demo: could not publish on $base/$1"; }
message='厨房:12号桌的菜已好'
(
  if [[ -z "${QT_QPA_PLATFORM:-}" ]]; then
    sleep 1; publish rovan/show '{}'; publish dorvik/show '{}'; sleep 3
  else
    sleep 4
  fi
  publish rovan/Com1/001/message "{\"text\": \"$message\", \"from\": \"200\"}"
  publish dorvik/COM3/007/message "{\"text\": \"$message\", \"from\": \"008\"}"
  echo "demo: short message to rovan's terminal 001 and dorvik's 007: $message"
  sleep 11
  publish rovan/show '{}'
  publish dorvik/show '{}'
  echo "demo: rovan and dorvik asked to show their download pages ($base/<program>/show)"
) &
pids+=($!)
if [[ "$seconds" != 0 ]]; then
  (sleep "$seconds"; kill -INT "$host" 2>/dev/null || true) &
  pids+=($!)
fi
# The gateway's clean stop ends both programs and says "offline".
wait "$host" || true
host=
