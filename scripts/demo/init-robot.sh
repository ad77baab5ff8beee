#!/usr/bin/env bash
# init-robot.sh DIR
# Makes the demo's simulated robot computer in the new or empty folder DIR
# (layout in lib.sh): the robot's service units in three groups, most of
# them running, and a wired and a wireless connection. The other scripts of
# this folder work on it when DEMO_ROBOT_DIR names DIR.
set -eu

if [ "$#" -ne 1 ]; then
    echo "usage: init-robot.sh DIR" >&2
    exit 2
fi
here=$(cd "$(dirname -- "${BASH_SOURCE[0]}")" && pwd)
mkdir -p -- "$1"
root=$(cd -- "$1" && pwd)
if [ -n "$(ls -A -- "$root")" ]; then
    echo "init-robot.sh: $root is not empty" >&2
    exit 1
fi
touch "$root/.demo-robot"
export DEMO_ROBOT_DIR=$root
# shellcheck source=lib.sh source-path=SCRIPTDIR
. "$here/lib.sh"

mkdir -p "$units_dir" "$wants_dir" "$runtime_dir" "$connections_dir" "$root/sys/class/net"
printf -v now '%(%s)T' -1
booted=$((now - 3 * 3600 - 17 * 60))

# unit NAME DESCRIPTION
unit() {
    printf '[Unit]\nDescription=%s\n\n[Service]\nExecStart=/usr/bin/%s\n' "$2" "${1%@}" > "$units_dir/$1.service"
}

# group NAME UNIT...: NAME.target wants the units.
group() {
    local name=$1
    shift
    printf '[Unit]\nDescription=%s\nWants=%s\n' "$name" "$(printf '%s.service ' "$@")" > "$units_dir/$name.target"
}

# state NAME ACTIVE SUB [enabled]: running since the robot booted, or never started.
state() {
    local since=0
    [ "$2" = active ] && since=$booted
    demo_write "$runtime_dir/$1.service" "$2 $3 $since"
    if [ "${4-}" = enabled ]; then
        ln -s "../../../../lib/systemd/system/$1.service" "$wants_dir/$1.service"
    fi
}

unit callod 'RPC server of the robot'
unit varnod 'Web daemon of the robot'
unit drived 'Drive daemon of the robot'
unit camerad 'Camera daemon of the robot'
unit laserd 'Laser range finder daemon of the robot'
unit recorder@ 'Recorder of the %i stream'
unit smartsoft-naming 'SmartSoft naming service'
unit smartsoft-mapper 'SmartSoft mapping component'
unit smartsoft-planner 'SmartSoft path planner component'
unit smartsoft-navigator 'SmartSoft navigation component'

group kestro-daemons callod varnod drived camerad laserd recorder@
group kestro-smartsoft-master smartsoft-naming smartsoft-mapper
group kestro-smartsoft-slave smartsoft-planner smartsoft-navigator

for name in callod varnod drived camerad laserd smartsoft-naming smartsoft-mapper smartsoft-planner; do
    state "$name" active running enabled
done
# The template's unit file is what instances are enabled by.
ln -s "../../../../lib/systemd/system/recorder@.service" "$wants_dir/recorder@odometry.service"
state recorder@odometry active running
state recorder@scan inactive dead
# Switched off for good: masked, so the page shows it disabled.
state smartsoft-navigator inactive dead
ln -s /dev/null "$config_dir/smartsoft-navigator.service"

: > "$root/sys/class/net/eth0"
: > "$root/sys/class/net/wlan0"
nmcli=$here/nmcli
"$nmcli" connection add type ethernet ifname eth0 con-name eth0 \
    ipv4.method manual ipv4.addresses 192.168.0.10/24 ipv4.gateway 192.168.0.1 ipv4.dns 192.168.0.1 >/dev/null
"$nmcli" connection up eth0 >/dev/null
"$nmcli" connection add type wifi ifname wlan0 con-name wlan autoconnect yes ssid robot-lab \
    802-11-wireless.mode infrastructure ipv4.method auto \
    wifi-sec.key-mgmt wpa-psk wifi-sec.psk demo-passphrase >/dev/null
"$nmcli" connection up wlan >/dev/null
