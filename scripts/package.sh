#!/usr/bin/env bash
# Builds the Debian package from a Release build, installs it, runs the
# installed programs' smoke checks and the demonstration restaurant for a few
# seconds from the installed files, then removes the package again.
# The package is left in build-release/ (PACKAGE_BUILD=DIR: in DIR).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${PACKAGE_BUILD:-build-release}

bash scripts/install-deps.sh
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build"
(cd "$build" && cpack -G DEB >/dev/null)
deb=$(ls "$build"/rovan-dorvik_*.deb)
echo "package: $deb"

sudo_cmd=()
[[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get install -y -qq "./$deb" >/dev/null
trap '"${sudo_cmd[@]}" apt-get remove -y -qq rovan-dorvik >/dev/null' EXIT

rovan --help | head -1
dorvik --version
rovan --version
for tool in rovan-terminal-sim dorvik-station-sim rovan-dorvik-demo-host rovan-dorvik-mqtt rovan-dorvik-central-host; do
  "$tool" --help >/dev/null 2>&1 || { echo "package: $tool does not answer --help"; exit 1; }
done
rovan-lines --help >/dev/null
# The systemd units as the package installs them, verified (systemd itself
# need not run here).
if command -v systemd-analyze >/dev/null; then
  runtime=$(mktemp -d)
  for unit in /usr/share/systemd/user/{rovan,dorvik,rovan-dorvik-mqtt}.service; do
    out=$(XDG_RUNTIME_DIR=$runtime systemd-analyze --user verify "$unit" 2>&1) && [[ -z $out ]] ||
      { echo "$out"; echo "package: $unit does not verify"; exit 1; }
  done
  out=$(systemd-analyze verify /usr/lib/systemd/system/{rovan,dorvik,rovan-dorvik-mqtt}.service 2>&1) &&
    [[ -z $out ]] || { echo "$out"; echo "package: the system units do not verify"; exit 1; }
  rm -rf "$runtime"
  echo "package: systemd units verified"
fi
# The demonstration from the installed files, in a scratch user folder.
scratch=$(mktemp -d)
XDG_DATA_HOME="$scratch" DEMO_SECONDS=8 QT_QPA_PLATFORM=offscreen rovan-dorvik-demo > "$scratch/demo.log" 2>&1 || {
  cat "$scratch/demo.log"; echo "package: the installed demonstration failed"; exit 1; }
grep -q "answer:  KT   007" "$scratch/demo.log" || { cat "$scratch/demo.log"; echo "package: no answer in the demonstration"; exit 1; }
# The gateway runs as its system unit starts it, on the example settings
# (here with a broker nobody serves: it keeps trying until told to stop, and
# stops cleanly).
example=/usr/share/doc/rovan-dorvik/rovan-dorvik-mqtt.conf.example
read -ra command <<< "$(sed -n 's|^ExecStart=||p' /usr/lib/systemd/system/rovan-dorvik-mqtt.service)"
command=("${command[@]//%E\/rovan-dorvik-mqtt.conf/$example}")
HOSTMSG_DIR="$scratch/msg" "${command[@]}" --broker mqtt://127.0.0.1:9 --state "$scratch/gateway" > "$scratch/gateway.log" 2>&1 &
gateway=$!
sleep 1
kill -0 "$gateway" 2>/dev/null && kill -TERM "$gateway" && wait "$gateway" ||
  { cat "$scratch/gateway.log"; echo "package: the gateway did not run as its unit starts it: ${command[*]}"; exit 1; }
# The demonstration through the installed gateway and central host, on a
# mosquitto of its own.
XDG_DATA_HOME="$scratch" DEMO_MQTT=1 DEMO_SECONDS=10 QT_QPA_PLATFORM=offscreen rovan-dorvik-demo > "$scratch/mqtt.log" 2>&1 || {
  cat "$scratch/mqtt.log"; echo "package: the installed demonstration through MQTT failed"; exit 1; }
grep -q "central-host: request .* rovan Com1 001 KT .*-> answer" "$scratch/mqtt.log" ||
  { cat "$scratch/mqtt.log"; echo "package: no answer through MQTT in the demonstration"; exit 1; }
echo "package: the gateway ran with its example settings and carried the demonstration's requests"
rm -rf "$scratch"

"${sudo_cmd[@]}" apt-get remove -y -qq rovan-dorvik >/dev/null
trap - EXIT
for file in /usr/bin/rovan /usr/bin/dorvik /usr/bin/rovan-dorvik-mqtt /usr/share/rovan-dorvik /usr/share/systemd/user/rovan.service \
  /usr/lib/systemd/system/rovan-dorvik-mqtt.service; do
  [[ ! -e "$file" ]] || { echo "package: $file is still there after removal"; exit 1; }
done
echo "package: installed, ran and removed cleanly"
