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

# shellcheck source=service-checks.sh source-path=SCRIPTDIR
. "$(dirname -- "$0")/service-checks.sh"
check_service_call enable disable "$@"
name=$1
verb=$2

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
esac
