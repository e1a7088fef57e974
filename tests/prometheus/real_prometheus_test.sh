#!/usr/bin/env bash
# A real Prometheus server scrapes the demonstration restaurant for about
# 30 s; PromQL through its HTTP API must then show a terminal's polls rising
# and the silent terminal's time-outs.
#
# usage: real_prometheus_test.sh SOURCE_DIR SIM STATION DEMO_HOST ROVAN DORVIK
set -euo pipefail
source_dir=$1
shift
command -v prometheus >/dev/null || { echo "prometheus is not installed"; exit 1; }

work=$(mktemp -d)
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
rovan_port=$(free_port)
dorvik_port=$(free_port)
prometheus_port=$(free_port)
cleanup() {
  [[ -n "${prometheus_pid:-}" ]] && kill "$prometheus_pid" 2>/dev/null || true
  [[ -n "${demo_pid:-}" ]] && kill -TERM "$demo_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

cat > "$work/prometheus.yml" <<CONFIG
global:
  scrape_interval: 1s
  evaluation_interval: 1s
rule_files:
  - $source_dir/packaging/prometheus/rovan-dorvik-alerts.yml
scrape_configs:
  - job_name: restaurant
    static_configs:
      - targets: ['127.0.0.1:$rovan_port', '127.0.0.1:$dorvik_port']
CONFIG
prometheus --config.file="$work/prometheus.yml" --storage.tsdb.path="$work/data" \
  --web.listen-address="127.0.0.1:$prometheus_port" >"$work/prometheus.log" 2>&1 &
prometheus_pid=$!

ROVAN_METRICS_ADDRESS="127.0.0.1:$rovan_port" DORVIK_METRICS_ADDRESS="127.0.0.1:$dorvik_port" \
  QT_QPA_PLATFORM=offscreen DEMO_SECONDS=45 \
  bash "$source_dir/scripts/demo-restaurant.sh" "$work/demo" "$@" >"$work/demo.log" 2>&1 &
demo_pid=$!

# One number from an instant query (empty when there is no sample).
query() {
  curl -s --max-time 5 "http://127.0.0.1:$prometheus_port/api/v1/query" --data-urlencode "query=$1" |
    python3 -c 'import json,sys; r=json.load(sys.stdin)["data"]["result"]; print(r[0]["value"][1] if r else "")'
}

sleep 30
failures=0
check() {  # name, query, python condition on x
  local value
  value=$(query "$2" || true)
  if [[ -n "$value" ]] && python3 -c "import sys; x=float('$value'); sys.exit(0 if ($3) else 1)"; then
    echo "ok: $1 ($value)"
  else
    echo "FAILED: $1: $2 gave '${value}'"
    failures=$((failures + 1))
  fi
}
check "the target is scraped" 'up{instance="127.0.0.1:'"$rovan_port"'"}' 'x == 1'
check "terminal 1's polls rise" 'increase(rovan_terminal_polls_total{line="Com1",terminal="1"}[15s])' 'x > 10'
check "the silent terminal 4 times out" 'rovan_terminal_timeouts_total{line="Com2",terminal="4"}' 'x > 10'
check "the silent terminal 4 is never heard" 'rovan_terminal_answers_total{line="Com2",terminal="4"}' 'x == 0'
check "line Com2 was pulled out and came back" 'rovan_line_returns_total{line="Com2"}' 'x >= 1'
check "the host answered rovan's requests" 'sum(rovan_host_answer_seconds_count)' 'x >= 1'
check "dorvik's terminal 7 is polled" 'increase(dorvik_terminal_polls_total{terminal="7"}[15s])' 'x > 10'
check "dorvik's station is up" 'dorvik_station_up' 'x == 1'
check "the host answered dorvik's requests" 'sum(dorvik_host_answer_seconds_count)' 'x >= 1'
if ((failures > 0)); then
  echo "--- prometheus log"; tail -20 "$work/prometheus.log"
  echo "--- demonstration"; tail -40 "$work/demo.log"
  echo "0 passed, $failures failed"
  exit 1
fi
echo "real prometheus: all checks passed"
