#!/usr/bin/env bash
# enableservice.sh NAME enable|disable
# Switches the activation of a service of the demo's simulated robot (see
# lib.sh), for varnod's setting Scripts/enableservice, the way the robot's
# own script does: disable also masks the unit (varnod shows a unit whose file
# in its unit folder is a symbolic link as deactivated), enable unmasks it.
set -u

if [ "$#" -ne 2 ]; then
    echo "usage: enableservice.sh NAME enable|disable" >&2
    exit 2
fi
systemctl=${BASH_SOURCE[0]%/*}/systemctl
case $2 in
    enable)
        "$systemctl" unmask "$1"
        exec "$systemctl" enable "$1"
        ;;
    disable)
        "$systemctl" disable "$1"
        exec "$systemctl" mask "$1"
        ;;
    *)
        echo "enableservice.sh: unknown verb: $2 (expected enable or disable)" >&2
        exit 2
        ;;
esac
