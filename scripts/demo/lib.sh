# shellcheck shell=bash
# What the stand-ins of the demo's simulated robot computer share; each
# script sources this file from its own folder. The simulated computer is a
# folder (made by init-robot.sh) named by the environment variable
# DEMO_ROBOT_DIR, which scripts/run-demo.sh gives to varnod. Nothing outside
# that folder is read or written, and without it every stand-in refuses to
# run, so they can never reach the services, files or network of the machine
# they run on.

# The folder layout, after the robot's own:
#   lib/systemd/system/NAME.service     unit files ("Description=" line);
#                                       NAME@.service is a template
#   lib/systemd/system/GROUP.target     "Wants=" line: the group's units
#   etc/systemd/system/NAME.service     a mask: symbolic link to /dev/null
#   etc/systemd/system/multi-user.target.wants/NAME.service
#                                       the unit is enabled
#   run/systemd/units/NAME.service      runtime state "ACTIVE SUB SINCE"
#                                       (SINCE in seconds since 1970)
#   etc/NetworkManager/system-connections/NAME.nmconnection
#                                       connection keyfiles (nmcli writes them)
#   sys/class/net/eth0, wlan0           the network interfaces

demo_fail() {
    echo "$demo_program: $*" >&2
    exit 1
}

demo_program=${0##*/}
demo_root=${DEMO_ROBOT_DIR:-}
if [ -z "$demo_root" ] || [ ! -f "$demo_root/.demo-robot" ]; then
    demo_fail "DEMO_ROBOT_DIR must name the demo's simulated robot (made by scripts/demo/init-robot.sh); refusing to run"
fi

# shellcheck disable=SC2034 # used by the scripts that source this file
{
    units_dir=$demo_root/lib/systemd/system
    config_dir=$demo_root/etc/systemd/system
    wants_dir=$config_dir/multi-user.target.wants
    runtime_dir=$demo_root/run/systemd/units
    connections_dir=$demo_root/etc/NetworkManager/system-connections
}

# True for a unit or group name of systemd's characters that does not begin
# with "-" (names become file names below the robot's folder).
demo_valid_name() {
    case $1 in
        '' | -* | *[!A-Za-z0-9:_.@\\-]*) return 1 ;;
    esac
    return 0
}

# Writes the text of $2 to file $1 through a scratch file, so that a reader
# running at the same time sees the old or the new text, never a part.
demo_write() {
    printf '%s\n' "$2" > "$1.$$" && mv -f -- "$1.$$" "$1"
}
