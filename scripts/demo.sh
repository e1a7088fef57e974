#!/usr/bin/env bash
# The main job: builds the programs and runs the demonstration restaurant
# (scripts/demo-restaurant.sh) from the build folder.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DRD_TESTS=OFF >/dev/null
cmake --build build >/dev/null

exec bash scripts/demo-restaurant.sh "$root/.demo" build/tools/terminal-sim/terminal-sim \
  build/tools/station-sim/station-sim build/tools/demo-host/demo-host build/rovan/hub/rovan build/dorvik/ui/dorvik
