#!/usr/bin/env bash
# Installs what building, testing and running the project needs on a fresh
# Debian machine. Quiet and quick when everything is already there.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  qt6-base-dev qt6-qpa-plugins qt6-translations-l10n libxcb1-dev libjpeg-dev fonts-wqy-microhei
  socat procps dpkg-dev clang libclang-rt-14-dev xvfb xauth
  libsystemd-dev systemd
  libsqlite3-dev nlohmann-json3-dev
  mosquitto mosquitto-clients libmosquitto-dev python3-paho-mqtt openssl
  prometheus-cpp-dev prometheus
  tshark
  xdotool imagemagick x11-utils
)

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done

if ((${#missing[@]})); then
  echo "install-deps: installing ${missing[*]}"
  sudo_cmd=()
  [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  # tshark asks whether ordinary users may capture; nobody is there to answer.
  echo "wireshark-common wireshark-common/install-setuid boolean false" | "${sudo_cmd[@]}" debconf-set-selections
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq "${missing[@]}" >/dev/null
fi
