#!/usr/bin/env bash
# The example central host against a real mosquitto: it answers requests as
# the demonstration restaurant does, answers a request seen again with the
# same answer and books it once (also after its own restart, from its state
# file), takes requests published while it was away from its persistent
# session, voids a booking on expiry, and shrugs off bad payloads.
#
# usage: central_host_test.sh CENTRAL_HOST_SCRIPT [MOSQUITTO]
set -euo pipefail
central_host=$1
mosquitto=${2:-/usr/sbin/mosquitto}
python=/usr/bin/python3

work=$(mktemp -d)
cleanup() {
  for pid in ${host_pid:-} ${watcher_pid:-} ${broker_pid:-}; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAILED: $*"
  echo "--- central host"; cat "$work/host.log" 2>/dev/null || true
  echo "--- answers"; cat "$work/answers" 2>/dev/null || true
  echo "--- broker"; tail -20 "$work/broker.log" 2>/dev/null || true
  exit 1
}
# wait_for FILE PATTERN [COUNT]: until FILE holds COUNT lines matching PATTERN (5 s at most).
wait_for() {
  local count=${3:-1}
  for _ in $(seq 100); do
    (($(grep -cF -- "$2" "$1" 2>/dev/null || true) >= count)) && return 0
    sleep 0.05
  done
  fail "no $count x '$2' in $(basename "$1")"
}
lines_with() { grep -cF -- "$2" "$1" || true; }

port=$("$python" -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat >"$work/mosquitto.conf" <<CONFIG
listener $port 127.0.0.1
allow_anonymous true
persistence true
persistence_location $work/
user $(id -un)
CONFIG
"$mosquitto" -c "$work/mosquitto.conf" >"$work/broker.log" 2>&1 &
broker_pid=$!
for _ in $(seq 100); do
  mosquitto_pub -p "$port" -t probe -m up 2>/dev/null && break
  sleep 0.05
done

base=rd-test/s1
publish() { mosquitto_pub -p "$port" -q 1 -t "$base/$1" -m "$2"; }

# The watcher's persistent session exists before anything is published, so
# it misses no answer however late its own process starts.
mosquitto_sub -p "$port" -q 1 -c -i answer-watcher -E -t "$base/+/+/+/answer"
mosquitto_sub -p "$port" -q 1 -c -i answer-watcher -v -t "$base/+/+/+/answer" >"$work/answers" 2>&1 &
watcher_pid=$!

start_host() {
  "$central_host" --broker "mqtt://127.0.0.1:$port" --prefix rd-test --site s1 --state "$work/ledger.db" \
    >>"$work/host.log" 2>&1 &
  host_pid=$!
  wait_for "$work/host.log" "subscribed to" "$1"
}
stop_host() {
  kill -TERM "$host_pid"
  local status=0
  wait "$host_pid" || status=$?
  host_pid=
  ((status == 0)) || fail "the central host ended with $status on SIGTERM"
}

# The answer published for an id, as JSON lines (empty when none).
answers_for() {
  grep -F "/answer {" "$work/answers" | sed 's/^[^ ]* //' |
    "$python" -c 'import json, sys
for line in sys.stdin:
    answer = json.loads(line)
    if answer["id"] == sys.argv[1]:
        print(json.dumps(answer["lines"], ensure_ascii=False))' "$1"
}
expect_answers() {  # id, expected count, expected lines as JSON
  local got
  got=$(answers_for "$1")
  [[ $(grep -c . <<<"$got") == "$2" ]] || fail "$1 answered $(grep -c . <<<"$got") times, not $2: $got"
  [[ $(sort -u <<<"$got") == "$3" ]] || fail "$1 answered $got, not $3"
}

start_host 1

kt='{"id":"a1-1","program":"rovan","line":"Com1","terminal":"001","code":"KT  ","lines":["KT   001","0012 04 00001"],"received":"2026-01-01T12:00:00.000Z","deadline":"2026-01-01T12:00:18.000Z"}'
# Dorvik's fixed widths count CP936 bytes: the dish name before the quantity is Chinese.
dc='{"id":"a1-2","program":"dorvik","line":"COM3","terminal":"007","code":"DC  ","lines":["DC   007","000000000018 000003 TIAO                 清蒸鲈鱼 000002 01 0000068.00 0    01 01       "],"received":"2026-01-01T12:00:00.000Z","deadline":"2026-01-01T12:00:13.000Z"}'
publish rovan/Com1/001/request "$kt"
publish dorvik/COM3/007/request "$dc"
publish rovan/Com1/001/request "$kt"
publish rovan/Com1/001/request 'not json'
publish rovan/Com1/002/request '{"id":"a1-3","program":"dorvik","line":"Com1","terminal":"002","code":"KT  ","lines":["KT   002"]}'
publish rovan/Com1/002/request '{"id":"a1-4","program":"rovan","line":"Com1","terminal":"002","code":"KJ  ","lines":["KJ   002"],"awaits_answer":false}'
wait_for "$work/answers" "/answer {" 3
wait_for "$work/host.log" "awaits no answer"
wait_for "$work/host.log" "bad payload" 2

expect_answers a1-1 2 '["开台成功", "台号: 12", "人数: 04"]'
expect_answers a1-2 1 '["点菜成功 1 道", "清蒸鲈鱼 x2", "请稍候,厨房已收到"]'
[[ $(lines_with "$work/host.log" "request a1-1 rovan Com1 001 KT  : 0012 04 00001 -> answer:") == 2 ]] ||
  fail "no exchange line per delivery of a1-1"
[[ $(lines_with "$work/host.log" "[booked]") == 2 ]] || fail "a1-1 or a1-2 not booked exactly once"
[[ $(lines_with "$work/host.log" "[again: nothing booked]") == 1 ]] || fail "the repeat of a1-1 not told as such"
grep -qF "not JSON" "$work/host.log" || grep -qF "no JSON" "$work/host.log" || fail "no reason for 'not json'"
grep -qF "says program 'dorvik'" "$work/host.log" || fail "no reason for a program the topic does not name"
[[ -z $(answers_for a1-3) && -z $(answers_for a1-4) ]] || fail "a bad request or a time query was answered"

# A restart remembers what was booked; a request published meanwhile waits
# in the host's session at the broker.
stop_host
grep -qF "central host stopped" "$work/host.log" || fail "no clean stop"
publish rovan/Com2/003/request '{"id":"a1-5","program":"rovan","line":"Com2","terminal":"003","code":"ZDCX","lines":["ZDCX 003","000000000007"]}'
start_host 2
publish rovan/Com1/001/request "$kt"
wait_for "$work/answers" "/answer {" 5
expect_answers a1-1 3 '["开台成功", "台号: 12", "人数: 04"]'
expect_answers a1-5 1 '["台号: 7", "消费金额: 114.00", "谢谢惠顾"]'
[[ $(lines_with "$work/host.log" "[booked]") == 3 ]] || fail "a booking repeated after the restart"

# Expiries void what was booked, once; an expiry ahead of its request keeps it unbooked.
publish rovan/Com1/001/expired '{"id":"a1-1","reason":"deadline"}'
publish rovan/Com1/001/expired '{"id":"a1-1","reason":"deadline"}'
publish rovan/Com1/002/expired '{"id":"a1-9","reason":"deadline"}'
publish rovan/Com1/002/request '{"id":"a1-9","program":"rovan","line":"Com1","terminal":"002","code":"KT  ","lines":["KT   002","0003 02 00001"]}'
wait_for "$work/host.log" "request a1-9"
[[ $(lines_with "$work/host.log" "expired a1-1 (deadline): voided") == 1 ]] || fail "a1-1 not voided exactly once"
[[ $(lines_with "$work/host.log" "nothing booked to void") == 2 ]] || fail "a second or an early expiry voided something"
grep -qF "request a1-9 rovan Com1 002 KT  : 0003 02 00001 -> expired already: no answer" "$work/host.log" ||
  fail "a request expired before it arrived was answered"
[[ $(sqlite3 "$work/ledger.db" "SELECT count(*) FROM exchanges WHERE booked = 1 AND voided IS NOT NULL") == 1 ]] ||
  fail "the ledger does not hold one voided booking"

stop_host
echo "central host: all checks passed"
