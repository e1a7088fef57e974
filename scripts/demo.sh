#!/usr/bin/env bash
# The main job: a demonstration restaurant on simulated hardware. Two base-
# station lines of simulated terminals place orders, and Rovan's radio link
# polls them, joins their requests and pages the answers back. Ctrl-C ends
# everything.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DRD_TESTS=OFF >/dev/null
cmake --build build >/dev/null

demo="$root/.demo"
rm -rf "$demo"
mkdir -p "$demo/TXT" "$demo/lines"
crlf() { printf '%s\r\n' "$@"; }
crlf "1  Com1" "2  Com2" | iconv -f UTF-8 -t GBK > "$demo/TXT/基站.Txt"
crlf "0011" "0021" "0032" "0042" > "$demo/TXT/点菜机.Txt"
crlf "演示酒店" | iconv -f UTF-8 -t GBK > "$demo/TXT/酒店名称.Txt"

export ROVAN_HOME="$demo" COMPORT_DIR="$demo/lines"
seconds=${DEMO_SECONDS:-0}
pids=()
stop() {
  trap - INT TERM EXIT
  kill "${pids[@]}" 2>/dev/null || true
  wait 2>/dev/null || true
  echo "demo: stopped"
}
trap stop INT TERM EXIT

# Line 1: terminal 1 opens table 12 (KT), orders three dishes in three
# packets, then pages through the answer; terminal 2 asks for the time.
build/tools/terminal-sim/terminal-sim --port Com1 --terminal 1 --terminal 2 \
  --request "1:17:00120100004" \
  --packet-size 34 --request "1:18:$(printf '%-34s' '0012 000101 02 A1')$(printf '%-34s' '0012 000102 01 B2')$(printf '%-34s' '0012 000103 01 C3')" \
  --screen 1:4 --request 2:5: --seconds "$seconds" &
pids+=($!)
# Line 2: terminal 3 queries a bill; terminal 4 stays silent (switched off).
build/tools/terminal-sim/terminal-sim --port Com2 --terminal 3 --silent 4 \
  --request "3:22:0012" --seconds "$seconds" &
pids+=($!)
sleep 0.5
build/tools/link-demo/link-demo --seconds "$seconds" &
pids+=($!)
if [[ "$seconds" != 0 ]]; then
  wait "${pids[@]}" 2>/dev/null || true
else
  wait
fi
