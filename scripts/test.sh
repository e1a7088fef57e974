#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer and
# runs all tests; builds the Release configuration and its Debian package
# (installed, run, removed); builds the tests with ThreadSanitizer and runs
# them again, so that a data race between the link threads and the window's
# thread fails the run; and runs every fuzz target for 5 s.
set -euo pipefail
cd "$(dirname "$0")/.."

# Each phase says how long it took, so a run near its time limit shows where.
phase() { echo "test.sh: $1 after ${SECONDS} s"; }

bash scripts/install-deps.sh
phase "dependencies"

cmake -S . -B build-test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DRD_SANITIZE=ON -DRD_WERROR=ON >/dev/null
cmake --build build-test
phase "sanitizer build"
(cd build-test && ctest --output-on-failure -j2 --timeout 300)
phase "sanitizer tests"
# Seeded chaos against the sanitizer build, every class (tools/chaos/README.md).
build-test/tools/chaos/chaos --seeds 1,2 --seconds 60 --classes requests,link,unplug,close,close-burst,close-wait,disk,messages,msgserver,msgserver-flood,stream,slow-scrape,same-text,hold,watchdog,host,download,adapter,mqtt
phase "chaos"

# The Release build of the README and bench/README.md, programs and
# benchmarks, with warnings as errors: built only, so that a user's build
# cannot break unseen. The tests are left out here: the two sanitizer builds
# compile and run them, and the optimiser adds no errors of its own.
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DRD_WERROR=ON -DRD_TESTS=OFF >/dev/null
cmake --build build-release
phase "release build"
# The Debian package from that build: installed, run and removed again.
bash scripts/package.sh
phase "package"

# Programs started by the tests inherit these options: a race in rovan or
# dorvik ends it with exit code 66, which the process tests see.
export TSAN_OPTIONS="suppressions=$PWD/tests/sanitizers/tsan.supp halt_on_error=0 exitcode=66 second_deadlock_stack=1"
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DRD_TSAN=ON -DRD_BENCH=OFF -DRD_WERROR=ON >/dev/null
cmake --build build-tsan
phase "thread-sanitizer build"
(cd build-tsan && ctest --output-on-failure -j2 --timeout 300)
phase "thread-sanitizer tests"

# Every fuzz target for 5 s from its seed corpus (clang build): a check that
# no change broke what the corpus covers; longer runs are bash scripts/fuzz.sh 600.
# (A fresh clone's run took 46.6 min on a 2-core machine with 20 s each.)
bash scripts/fuzz.sh 5
phase "fuzzing"
