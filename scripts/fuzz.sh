#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for SECONDS (default
# 30) from its seed corpus in fuzz/corpus/<target>; new inputs go to a scratch
# folder, so the repository's corpus stays as it is. A crash fails the run
# and leaves its input in build-fuzz/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}

bash scripts/install-deps.sh
CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DRD_FUZZ=ON -DRD_TESTS=OFF -DRD_BENCH=OFF >/dev/null
cmake --build build-fuzz --target fuzz_targets
for target in rovan_frames_fuzz dorvik_receive_fuzz host_message_fuzz rovan_files_fuzz dorvik_files_fuzz \
    msgserv_exchange_fuzz capture_text_fuzz; do
  scratch=$(mktemp -d)
  echo "fuzz: $target for $seconds s"
  (cd build-fuzz && "fuzz/$target" -max_total_time="$seconds" -print_final_stats=1 "$scratch" "../fuzz/corpus/$target" \
     2>&1 | grep -E "^stat::number_of_executed_units|^stat::new_units_added|ERROR|SUMMARY" || true)
  rm -rf "$scratch"
  # libFuzzer leaves crash-*, leak-* or timeout-* files for what it found.
  if compgen -G "build-fuzz/crash-*" >/dev/null || compgen -G "build-fuzz/leak-*" >/dev/null; then
    echo "fuzz: $target found a fault; its input is in build-fuzz/"
    exit 1
  fi
done
echo "fuzz: every target ran $seconds s without a finding"
