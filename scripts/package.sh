#!/usr/bin/env bash
# Builds the Debian package from a Release build, installs it, runs the
# installed programs' smoke checks and the demonstration restaurant for a few
# seconds from the installed files, then removes the package again.
# The package is left in build-release/.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-release
(cd build-release && cpack -G DEB >/dev/null)
deb=$(ls build-release/rovan-dorvik_*.deb)
echo "package: $deb"

sudo_cmd=()
[[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get install -y -qq "./$deb" >/dev/null
trap '"${sudo_cmd[@]}" apt-get remove -y -qq rovan-dorvik >/dev/null' EXIT

rovan --help | head -1
dorvik --version
rovan --version
for tool in rovan-terminal-sim dorvik-station-sim rovan-dorvik-demo-host; do
  "$tool" --help >/dev/null 2>&1 || { echo "package: $tool does not answer --help"; exit 1; }
done
rovan-lines --help >/dev/null
# The systemd units as the package installs them, verified (systemd itself
# need not run here).
if command -v systemd-analyze >/dev/null; then
  runtime=$(mktemp -d)
  for unit in /usr/share/systemd/user/rovan.service /usr/share/systemd/user/dorvik.service; do
    out=$(XDG_RUNTIME_DIR=$runtime systemd-analyze --user verify "$unit" 2>&1) && [[ -z $out ]] ||
      { echo "$out"; echo "package: $unit does not verify"; exit 1; }
  done
  out=$(systemd-analyze verify /usr/lib/systemd/system/rovan.service /usr/lib/systemd/system/dorvik.service 2>&1) &&
    [[ -z $out ]] || { echo "$out"; echo "package: the system units do not verify"; exit 1; }
  rm -rf "$runtime"
  echo "package: systemd units verified"
fi
# The demonstration from the installed files, in a scratch user folder.
scratch=$(mktemp -d)
XDG_DATA_HOME="$scratch" DEMO_SECONDS=8 QT_QPA_PLATFORM=offscreen rovan-dorvik-demo > "$scratch/demo.log" 2>&1 || {
  cat "$scratch/demo.log"; echo "package: the installed demonstration failed"; exit 1; }
grep -q "answer:  KT   007" "$scratch/demo.log" || { cat "$scratch/demo.log"; echo "package: no answer in the demonstration"; exit 1; }
rm -rf "$scratch"

"${sudo_cmd[@]}" apt-get remove -y -qq rovan-dorvik >/dev/null
trap - EXIT
for file in /usr/bin/rovan /usr/bin/dorvik /usr/share/rovan-dorvik /usr/share/systemd/user/rovan.service; do
  [[ ! -e "$file" ]] || { echo "package: $file is still there after removal"; exit 1; }
done
echo "package: installed, ran and removed cleanly"
