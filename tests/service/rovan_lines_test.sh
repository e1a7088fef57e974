#!/usr/bin/env bash
# rovan-lines against a made-up sysfs: two adapters with serial numbers and
# one without; the list shows them, and the rules name each by its serial
# number, or by its USB socket when it has none.
set -euo pipefail
tool=$1
sysfs=$(mktemp -d)
trap 'rm -rf "$sysfs"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

# adapter TTY USBDEV INTERFACE VENDOR PRODUCT SERIAL
adapter() {
  local usb=$sysfs/devices/pci0000:00/usb1/$2
  mkdir -p "$usb/$3/$1/tty/$1" "$sysfs/class/tty"
  echo "$4" > "$usb/idVendor"; echo "$5" > "$usb/idProduct"
  [[ -z $6 ]] || echo "$6" > "$usb/serial"
  echo "FTDI" > "$usb/manufacturer"; echo "FT232R USB UART" > "$usb/product"
  echo 00 > "$usb/$3/bInterfaceNumber"
  ln -s "../../devices/pci0000:00/usb1/$2/$3/$1/tty/$1" "$sysfs/class/tty/$1"
  ln -s "../../../$1" "$usb/$3/$1/tty/$1/device"
}
adapter ttyUSB1 1-3 1-3:1.0 0403 6001 A50285BI
adapter ttyUSB0 1-2 1-2:1.0 0403 6001 FT4XYZ99
adapter ttyUSB2 1-4 1-4:1.0 1a86 7523 ""
mkdir -p "$sysfs/devices/virtual/tty/ttyS0" && ln -s ../../devices/virtual/tty/ttyS0 "$sysfs/class/tty/ttyS0"

list=$("$tool" --sysfs "$sysfs")
echo "$list"
[[ $(echo "$list" | wc -l) -eq 4 ]] || fail "a header and three adapters, not the built-in port"
echo "$list" | sed -n 2p | grep -Eq '^ttyUSB0 +FT4XYZ99 +1-2:1.0 +0403:6001 +FTDI, FT232R USB UART$' || fail "ttyUSB0 first, with its serial"
echo "$list" | sed -n 4p | grep -Eq '^ttyUSB2 +\(none\) +1-4:1.0 +1a86:7523' || fail "an adapter without serial number"

rules=$("$tool" --sysfs "$sysfs" rules COM1=A50285BI com2=ttyUSB0 COM3=ttyUSB2)
echo "$rules"
expected='SUBSYSTEM=="tty", ATTRS{serial}=="A50285BI", SYMLINK+="rovan-dorvik/COM1", GROUP="dialout", MODE="0660"
SUBSYSTEM=="tty", ATTRS{serial}=="FT4XYZ99", SYMLINK+="rovan-dorvik/COM2", GROUP="dialout", MODE="0660"
SUBSYSTEM=="tty", KERNELS=="1-4:1.0", ATTRS{idVendor}=="1a86", ATTRS{idProduct}=="7523", SYMLINK+="rovan-dorvik/COM3", GROUP="dialout", MODE="0660"'
[[ $(echo "$rules" | grep -v '^#') == "$expected" ]] || fail "rules by serial number, by device name, and by socket"

"$tool" --sysfs "$sysfs" rules --write "$sysfs/out.rules" --dir lines --group uucp COM4=A50285BI >/dev/null
grep -qx 'SUBSYSTEM=="tty", ATTRS{serial}=="A50285BI", SYMLINK+="lines/COM4", GROUP="uucp", MODE="0660"' "$sysfs/out.rules" ||
  fail "--write, --dir and --group"

for bad in "COM1" "LPT1=A50285BI" "COM1=" 'COM1=A5"; RUN+="/bin/sh'; do
  if "$tool" --sysfs "$sysfs" rules "$bad" >/dev/null 2>&1; then fail "\"$bad\" refused"; fi
done
echo "rovan-lines: all cases passed"
