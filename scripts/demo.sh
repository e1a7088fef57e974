#!/usr/bin/env bash
# The main job: builds the programs and runs the demonstration restaurant
# (scripts/demo-restaurant.sh) from the build folder. DEMO_MQTT=1 runs it
# through the MQTT gateway, a local mosquitto and the example central host;
# DEMO_BUILD=DIR builds in DIR instead of build.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=${DEMO_BUILD:-build}

bash scripts/install-deps.sh
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DRD_TESTS=OFF >/dev/null
cmake --build "$build" >/dev/null

exec bash scripts/demo-restaurant.sh "$root/.demo" "$build/tools/terminal-sim/terminal-sim" \
  "$build/tools/station-sim/station-sim" "$build/tools/demo-host/demo-host" "$build/rovan/hub/rovan" \
  "$build/dorvik/ui/dorvik" "$build/mqtt-gateway/rovan-dorvik-mqtt" "$root/mqtt-gateway/example-central-host/central_host.py"
