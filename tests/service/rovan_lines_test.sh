#!/usr/bin/env bash
# rovan-lines against made-up sysfs trees. The first holds two adapters with
# serial numbers and one without; the second the awkward ones: a 4-port
# adapter, two adapters reporting one serial number, a serial number ending
# in blanks, one with a blank inside, ports sharing one USB interface. Every
# rule it writes goes through a small udev matcher over the tree (written
# from man udev, not from rovan-lines) and must name exactly its own tty.
# The shipped udev files go through the same matcher.
set -euo pipefail
shopt -s extglob
tool=$1
udev_dir=$(cd "$(dirname "$0")/../../packaging/udev" && pwd)
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

# usb TREE DEV VENDOR PRODUCT SERIAL: a USB device on bus 1 (SERIAL "" for
# none; no subsystem or driver links, which no rule here looks at)
usb() {
  local dev=$1/devices/pci0000:00/usb1/$2
  mkdir -p "$dev" "$1/class/tty"
  echo "$3" > "$dev/idVendor"; echo "$4" > "$dev/idProduct"
  [[ -z $5 ]] || printf '%s\n' "$5" > "$dev/serial"
  echo "FTDI" > "$dev/manufacturer"; echo "FT232R USB UART" > "$dev/product"
}

# line TREE DEV INTERFACE TTY DRIVER [PORT_NUMBER]: a usb-serial tty on an
# interface of DEV, as the kernel lays it out (PORT_NUMBER "-": none shown)
line() {
  local tree=$1 iface=$1/devices/pci0000:00/usb1/$2/$3 tty=$4 driver=$5 number=${6:-0}
  if [[ ! -d $iface ]]; then
    mkdir -p "$iface"; printf '%02d\n' "${3##*.}" > "$iface/bInterfaceNumber"
    ln -s "$tree/bus/usb" "$iface/subsystem"; ln -s "$tree/bus/usb/drivers/$driver" "$iface/driver"
  fi
  local port=$iface/$tty
  mkdir -p "$port/tty/$tty"
  ln -s "$tree/bus/usb-serial" "$port/subsystem"; ln -s "$tree/bus/usb-serial/drivers/$driver" "$port/driver"
  [[ $number == - ]] || echo "$number" > "$port/port_number"
  [[ $driver != ftdi_sio ]] || echo 16 > "$port/latency_timer"
  ln -s "$tree/class/tty" "$port/tty/$tty/subsystem"
  ln -s "../../../$tty" "$port/tty/$tty/device"
  ln -s "../../devices/pci0000:00/usb1/$2/$3/$tty/tty/$tty" "$tree/class/tty/$tty"
}

builtin_uart() {
  mkdir -p "$1/devices/virtual/tty/ttyS0" && ln -s ../../devices/virtual/tty/ttyS0 "$1/class/tty/ttyS0"
  ln -s "$1/class/tty" "$1/devices/virtual/tty/ttyS0/subsystem"
}

# ---- a udev matcher, as man udev describes matching ----------------------
# KEY=="pattern": shell glob, "|" between alternatives.
pattern_matches() {
  local alternative alternatives
  IFS='|' read -ra alternatives <<< "$2"
  for alternative in "${alternatives[@]}"; do
    # shellcheck disable=SC2053 # a glob, as udev's patterns are
    [[ $1 == $alternative ]] && return 0
  done
  return 1
}

# ATTR/ATTRS: the attribute must exist; its trailing whitespace is ignored
# unless the pattern itself ends in whitespace.
attribute_matches() {
  local value
  [[ -f $1 ]] || return 1
  IFS= read -r value < "$1" || true
  [[ $2 == *[[:space:]] ]] || value=${value%%+([[:space:]])}
  pattern_matches "$value" "$2"
}

# The devices' subsystems and drivers (the last part of their links'
# targets) and the ttys' folders, read once per tree: forks are slow.
declare -A link_names=() tty_folders=()
read_links() {
  local link target entries=() folders=() i
  while IFS=$'\t' read -r link target; do
    link_names[$link]=${target##*/}
  done < <(find "$tree/devices" -type l \( -name subsystem -o -name driver \) -printf '%p\t%l\n')
  entries=("$tree"/class/tty/*)
  mapfile -t folders < <(readlink -f "${entries[@]}")
  for i in "${!entries[@]}"; do tty_folders[${entries[i]}]=${folders[i]}; done
}
link_name() { REPLY=${link_names[$1]-}; }

# What udev's serial rules (60-serial.rules, before any 99- file) import
# from usb_id for a tty: the USB device's ids, its serial number trimmed
# with inner blanks made "_" (none with a comma), the interface number.
usb_id_property() {
  local path=$1 usbdev="" iface="" value=""
  REPLY=""
  while [[ $path == "$tree"/devices/* ]]; do
    [[ -n $iface || ! -e $path/bInterfaceNumber ]] || iface=$path
    [[ ! -e $path/idVendor ]] || { usbdev=$path; break; }
    path=${path%/*}
  done
  [[ -n $usbdev ]] || return 0
  case $2 in
    ID_VENDOR_ID) IFS= read -r value < "$usbdev/idVendor" ;;
    ID_MODEL_ID) IFS= read -r value < "$usbdev/idProduct" ;;
    ID_USB_INTERFACE_NUM) [[ -z $iface ]] || IFS= read -r value < "$iface/bInterfaceNumber" ;;
    ID_SERIAL_SHORT)
      [[ -f $usbdev/serial ]] && IFS= read -r value < "$usbdev/serial"
      [[ $value != *,* ]] || value=""
      value=${value##+( )}; value=${value%%+( )}; value=${value//+( )/_} ;;
  esac
  REPLY=$value
}

# udev_applies RULE DEVICE-FOLDER: whether udev applies RULE to an "add"
# event of the device. Keys of the event device are matched against it; all
# parent keys (KERNELS, SUBSYSTEMS, DRIVERS, ATTRS) must match on one and
# the same device, walking up from the event device itself.
udev_applies() {
  local rule=$1 dev=$2 key operator value name parents=() path
  while [[ $rule =~ ^[[:space:]]*([A-Z]+(\{[^}]*\})?)(==|!=|\+=|:=|=)\"([^\"]*)\"[[:space:]]*,?(.*)$ ]]; do
    key=${BASH_REMATCH[1]} operator=${BASH_REMATCH[3]} value=${BASH_REMATCH[4]} rule=${BASH_REMATCH[5]}
    [[ $operator != "!=" ]] || fail "the matcher knows no !=: $1"
    [[ $operator == "==" ]] || continue
    name=${key#*\{}; name=${name%\}}
    case $key in
      ACTION) pattern_matches add "$value" ;;
      KERNEL) pattern_matches "${dev##*/}" "$value" ;;
      SUBSYSTEM) link_name "$dev/subsystem"; pattern_matches "$REPLY" "$value" ;;
      DRIVER) link_name "$dev/driver"; pattern_matches "$REPLY" "$value" ;;
      DEVPATH) pattern_matches "${dev#"$tree"}" "$value" ;;
      ATTR\{*) attribute_matches "$dev/$name" "$value" ;;
      ENV\{*) link_name "$dev/subsystem"; [[ $REPLY == tty ]] && usb_id_property "$dev" "$name" && pattern_matches "$REPLY" "$value" ;;
      KERNELS|SUBSYSTEMS|DRIVERS|ATTRS\{*) parents+=("$key" "$value") ;;
      *) fail "the matcher knows no $key: $1" ;;
    esac || return 1
  done
  [[ -z ${rule//[[:space:]]/} ]] || fail "the matcher cannot read \"$rule\" in: $1"
  ((${#parents[@]})) || return 0
  path=$dev
  while [[ $path == "$tree"/devices/* ]]; do
    parents_match_at "$path" "${parents[@]}" && return 0
    path=${path%/*}
  done
  return 1
}

parents_match_at() {
  local path=$1 key value name
  shift
  while (($#)); do
    key=$1 value=$2
    shift 2
    case $key in
      KERNELS) pattern_matches "${path##*/}" "$value" ;;
      SUBSYSTEMS) link_name "$path/subsystem"; pattern_matches "$REPLY" "$value" ;;
      DRIVERS) link_name "$path/driver"; pattern_matches "$REPLY" "$value" ;;
      ATTRS\{*) name=${key#*\{}; attribute_matches "$path/${name%\}}" "$value" ;;
    esac || return 1
  done
}

# The ttys of the tree a rule applies to, by name.
ttys_matched() {
  local entry found=()
  for entry in "$tree"/class/tty/*; do
    udev_applies "$1" "${tty_folders[$entry]}" && found+=("${entry##*/}")
  done
  REPLY="${found[*]}"
}

# names_exactly RULES PORT=TTY...: each port has one rule and that rule
# applies to its tty and to no other; every mismatch is reported.
names_exactly() {
  local rules=$1 pair port expected rule got wrong=0
  shift
  for pair; do
    port=${pair%%=*} expected=${pair#*=}
    mapfile -t rule < <(grep -v '^#' <<< "$rules" | grep -F "/$port\"" || true)
    if ((${#rule[@]} != 1)); then
      echo "  $port: ${#rule[@]} rules"; wrong=1; continue
    fi
    ttys_matched "${rule[0]}"; got=$REPLY
    if [[ $got != "$expected" ]]; then
      echo "  $port should name $expected, names [${got}]: ${rule[0]}"; wrong=1
    fi
  done
  return $wrong
}

# ---- the plain tree: two adapters with serial numbers, one without --------
tree=$root/plain
usb "$tree" 1-3 0403 6001 A50285BI; line "$tree" 1-3 1-3:1.0 ttyUSB1 ftdi_sio
usb "$tree" 1-2 0403 6001 FT4XYZ99; line "$tree" 1-2 1-2:1.0 ttyUSB0 ftdi_sio
usb "$tree" 1-4 1a86 7523 "";       line "$tree" 1-4 1-4:1.0 ttyUSB2 ch341
builtin_uart "$tree"
read_links

list=$("$tool" --sysfs "$tree")
echo "$list"
[[ $(echo "$list" | wc -l) -eq 4 ]] || fail "a header and three adapters, not the built-in port"
echo "$list" | sed -n 2p | grep -Eq '^ttyUSB0 +FT4XYZ99 +1-2:1.0 +0403:6001 +FTDI, FT232R USB UART$' || fail "ttyUSB0 first, with its serial"
echo "$list" | sed -n 4p | grep -Eq '^ttyUSB2 +\(none\) +1-4:1.0 +1a86:7523' || fail "an adapter without serial number"

rules=$("$tool" --sysfs "$tree" rules COM1=A50285BI com2=ttyUSB0 COM3=ttyUSB2)
echo "$rules"
names_exactly "$rules" COM1=ttyUSB1 COM2=ttyUSB0 COM3=ttyUSB2 ||
  fail "each rule names its own adapter: by serial number, by device name, and by socket"
# An adapter with its own serial number keeps the rule installations have.
expected='SUBSYSTEM=="tty", ATTRS{serial}=="A50285BI", SYMLINK+="rovan-dorvik/COM1", GROUP="dialout", MODE="0660"
SUBSYSTEM=="tty", ATTRS{serial}=="FT4XYZ99", SYMLINK+="rovan-dorvik/COM2", GROUP="dialout", MODE="0660"'
[[ $(echo "$rules" | grep -v '^#' | head -2) == "$expected" ]] || fail "rules by serial number unchanged"

"$tool" --sysfs "$tree" rules --write "$root/out.rules" --dir lines --group uucp COM4=A50285BI >/dev/null
grep -qx 'SUBSYSTEM=="tty", ATTRS{serial}=="A50285BI", SYMLINK+="lines/COM4", GROUP="uucp", MODE="0660"' "$root/out.rules" ||
  fail "--write, --dir and --group"

for bad in "COM1" "LPT1=A50285BI" "COM1=" 'COM1=A5"; RUN+="/bin/sh' "COM1=ttyS0"; do
  if "$tool" --sysfs "$tree" rules "$bad" >/dev/null 2>&1; then fail "\"$bad\" refused"; fi
done

# The shipped example names the plain tree's three adapters.
names_exactly "$(cat "$udev_dir/99-rovan-dorvik-lines.rules.example")" COM1=ttyUSB1 COM2=ttyUSB0 COM3=ttyUSB2 ||
  fail "the example's rules each name one adapter"

# ---- the awkward tree -----------------------------------------------------
tree=$root/awkward
usb "$tree" 1-5 0403 6011 FT4PORT1                    # a 4-port adapter: one serial, four interfaces
for i in 0 1 2 3; do line "$tree" 1-5 "1-5:1.$i" "ttyUSB$((3 + i))" ftdi_sio; done
usb "$tree" 1-6 0403 6001 FT000001; line "$tree" 1-6 1-6:1.0 ttyUSB7 ftdi_sio   # two adapters, one serial
usb "$tree" 1-7 0403 6001 FT000001; line "$tree" 1-7 1-7:1.0 ttyUSB8 ftdi_sio
usb "$tree" 1-8 0403 6001 "A9TRAIL1   "; line "$tree" 1-8 1-8:1.0 ttyUSB9 ftdi_sio
usb "$tree" 1-9 1a86 7523 "";       line "$tree" 1-9 1-9:1.0 ttyUSB10 ch341
usb "$tree" 1-10 0403 6001 "AB 12"; line "$tree" 1-10 1-10:1.0 ttyUSB11 ftdi_sio # a blank inside
usb "$tree" 1-11 9710 7840 MC7840A                    # four ports on one interface
for i in 0 1 2 3; do line "$tree" 1-11 1-11:1.0 "ttyUSB$((12 + i))" mos7840 "$i"; done
usb "$tree" 1-12 9710 7840 ""                         # the same without serial number
for i in 0 1; do line "$tree" 1-12 1-12:1.0 "ttyUSB$((16 + i))" mos7840 "$i"; done
builtin_uart "$tree"
read_links

pairs=(COM1=ttyUSB3 COM2=ttyUSB6 COM3=ttyUSB7 COM4=ttyUSB8 COM5=ttyUSB9 COM6=ttyUSB10
  COM7=ttyUSB11 COM8=ttyUSB12 COM9=ttyUSB14 COM10=ttyUSB17)
rules=$("$tool" --sysfs "$tree" rules "${pairs[@]}")
echo "$rules"
names_exactly "$rules" "${pairs[@]}" || fail "each rule names exactly its own tty in the awkward tree"
grep -Fq 'ATTRS{serial}=="A9TRAIL1", SYMLINK+="rovan-dorvik/COM5"' <<< "$rules" ||
  fail "a serial number ending in blanks is matched by serial number"
for port in COM3 COM4 COM6 COM7 COM10; do
  grep -B1 -F "/$port\"" <<< "$rules" | head -1 | grep -q '^#.*socket' ||
    fail "$port, named by its USB socket, says so and that the adapter stays in it"
done
printf '%s\n' "$rules" > "$root/awkward.rules"

# Refusals: exit non-zero, a message naming what clashes, nothing written.
while IFS='|' read -r ports expected; do
  read -ra ports <<< "$ports"
  if message=$("$tool" --sysfs "$tree" rules --write "$root/refused.rules" "${ports[@]}" 2>&1); then
    fail "${ports[*]} refused"
  fi
  [[ ! -e $root/refused.rules ]] || fail "${ports[*]}: nothing written"
  for word in $expected; do
    grep -Fq -- "$word" <<< "$message" || fail "${ports[*]}: \"$word\" in: $message"
  done
done <<'CASES'
COM1=FT4PORT1|ttyUSB3 ttyUSB4 ttyUSB5 ttyUSB6 COM1=ttyUSB3
COM1=FT000001|ttyUSB7 ttyUSB8 COM1=ttyUSB7
COM1=ttyUSB3 COM2=ttyUSB3|ttyUSB3 COM1 COM2
COM1=A9TRAIL1 COM2=ttyUSB9|ttyUSB9 COM1 COM2
COM1=ttyUSB3 com1=ttyUSB4|COM1
COM1=XYZ12345 COM2=XYZ12345|XYZ12345 COM1 COM2
COM1=ttyUSB3 COM2=ttyUSB99|ttyUSB99 device
COM2=ttyACM0|ttyACM0 device
COM1=/dev/ttyUSB3|COM1=ttyUSB3 /dev/
COM1=/dev/ttyUSB99|COM1=ttyUSB99 /dev/
--dir .. COM1=ttyUSB3|--dir ".."
--dir . COM1=ttyUSB3|--dir "."
--dir lines/../.. COM1=ttyUSB3|--dir "lines/../.."
--dir ./lines COM1=ttyUSB3|--dir "./lines"
CASES

# A serial number not plugged in now is written as given (an installer may
# prepare the rules first), but nothing could check that it names one line:
# the warning and the rule's comment say so and how to check.
message=$("$tool" --sysfs "$tree" rules --write "$root/unplugged.rules" COM1=XYZ12345 2>&1) ||
  fail "a serial number not plugged in is written: $message"
grep -Fxq 'SUBSYSTEM=="tty", ATTRS{serial}=="XYZ12345", SYMLINK+="rovan-dorvik/COM1", GROUP="dialout", MODE="0660"' \
  "$root/unplugged.rules" || fail "the rule for a serial number not plugged in"
grep -B1 -F '/COM1"' "$root/unplugged.rules" | head -1 | grep -q '^# COM1: .*single-port.*again' ||
  fail "the comment above the rule says it holds for a single-port adapter only and to check again"
for word in XYZ12345 single-port "plugged in"; do
  grep -Fq -- "$word" <<< "$message" || fail "the warning says \"$word\": $message"
done

# Ports on one interface that the kernel does not number cannot be told
# apart: refused, rather than a rule naming both.
tree=$root/unnumbered
usb "$tree" 1-2 9710 7840 MC7840B
for i in 0 1; do line "$tree" 1-2 1-2:1.0 "ttyUSB$i" mos7840 -; done
if message=$("$tool" --sysfs "$tree" rules COM1=ttyUSB1 2>&1); then fail "unnumbered ports refused"; fi
grep -q 'ttyUSB1.*ttyUSB0\|ttyUSB0.*ttyUSB1' <<< "$message" || fail "the refusal names both ports: $message"

# ---- the latency rule: FTDI usb-serial ports, and nothing else ------------
tree=$root/awkward
latency=$(grep -v '^#' "$udev_dir/99-rovan-dorvik-latency.rules" | grep .)
[[ $(wc -l <<< "$latency") -eq 1 ]] || fail "one latency rule"
grep -Fq 'ATTR{latency_timer}="1"' <<< "$latency" || fail "the latency rule sets latency_timer to 1 ms"
matched=() ftdi_ports=()
while read -r dev; do
  udev_applies "$latency" "$dev" && matched+=("${dev##*/}")
  [[ ! -f $dev/latency_timer ]] || ftdi_ports+=("${dev##*/}")
done < <(find "$tree/devices" -name subsystem -type l -printf '%h\n' | sort)
echo "latency rule applies to: ${matched[*]}"
[[ "${matched[*]}" == "${ftdi_ports[*]}" && ${#matched[@]} -eq 8 ]] ||
  fail "the latency rule applies to the FTDI ports (${ftdi_ports[*]}), not to ${matched[*]}"

# ---- syntax, where this machine's udevadm can check it --------------------
if command -v udevadm >/dev/null && udevadm verify --help >/dev/null 2>&1; then
  cp "$udev_dir/99-rovan-dorvik-lines.rules.example" "$root/99-example.rules"
  udevadm verify --resolve-names=never "$udev_dir/99-rovan-dorvik-latency.rules" "$root/99-example.rules" \
    "$root/awkward.rules" || fail "udevadm verify"
else
  echo "rovan-lines: no udevadm verify on this machine; rule syntax checked by the matcher only"
fi
echo "rovan-lines: all cases passed"
