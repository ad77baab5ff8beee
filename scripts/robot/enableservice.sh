#!/bin/sh
# enableservice.sh NAME enable|disable
# Switches the activation of a service unit for varnod (setting
# Scripts/enableservice). varnod shows a service as deactivated when its unit
# file in /etc/systemd/system is a symbolic link, which is what masking
# creates, so:
#   enable:  unmask the unit, then enable it
#   disable: disable the unit, then mask it
# Masking fails for a unit whose own file lies in /etc/systemd/system; such a
# unit is only disabled (the exit status tells).
set -eu

if [ "$#" -ne 2 ]; then
    echo "usage: $0 NAME enable|disable" >&2
    exit 2
fi
name=$1
verb=$2
case $name in
    ''|-*|*[!A-Za-z0-9:_.@\\-]*)
        echo "$0: invalid service name: $name" >&2
        exit 2
        ;;
esac

unit="$name.service"
case $verb in
    enable)
        systemctl unmask -- "$unit" || true
        exec systemctl enable -- "$unit"
        ;;
    disable)
        systemctl disable -- "$unit" || true
        exec systemctl mask -- "$unit"
        ;;
    *)
        echo "$0: unknown verb: $verb (expected enable or disable)" >&2
        exit 2
        ;;
esac
