#!/usr/bin/env bash
# The systemd units as cmake --install lays them out, checked by
# systemd-analyze verify: the user units alone and with the desktop drop-in,
# and the system units. Any complaint fails, warnings included (an unknown
# key is a typo systemd would silently ignore). systemd need not run here.
set -euo pipefail
build=$1
if ! command -v systemd-analyze >/dev/null; then
  echo "SKIP: systemd-analyze is not installed (Debian package systemd); the units were not verified"
  exit 77
fi
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
prefix=$scratch/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
mkdir -m 700 "$scratch/runtime" "$scratch/config"
failed=0

verify() {  # description, then systemd-analyze's arguments
  local what=$1 out
  shift
  if ! out=$(XDG_RUNTIME_DIR=$scratch/runtime XDG_CONFIG_HOME=$scratch/config systemd-analyze "$@" 2>&1) || [[ -n $out ]]; then
    echo "FAIL: $what"
    echo "$out"
    failed=1
  else
    echo "ok: $what"
  fi
}

for unit in rovan dorvik; do
  user=$prefix/share/systemd/user/$unit.service
  system=$prefix/lib/systemd/system/$unit.service
  [[ -f $user && -f $system ]] || { echo "FAIL: $unit's units were not installed"; exit 1; }
  grep -q "^ExecStart=$prefix/bin/$unit " "$user" || { echo "FAIL: $user does not start $prefix/bin/$unit"; exit 1; }
  verify "$unit user unit" --user verify "$user"
  # The drop-in as the desktop session's override, from the user's folder.
  mkdir -p "$scratch/config/systemd/user/$unit.service.d"
  cp "$prefix/share/doc/rovan-dorvik/systemd/desktop.conf" "$scratch/config/systemd/user/$unit.service.d/"
  verify "$unit user unit with the desktop drop-in" --user verify "$user"
  verify "$unit system unit" verify "$system"
done
exit $failed
