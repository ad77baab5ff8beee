#!/bin/sh
# listservices.sh GROUP
# Prints the service units of a group for varnod (setting Scripts/listservices),
# one name per line without ".service": the services that the systemd target
# GROUP.target wants, sorted by name. Other unit types are left out.
# A template can be listed by a file GROUP.templates beside this script
# (one "name@" per line), since a target can only want instances.
set -eu

if [ "$#" -ne 1 ]; then
    echo "usage: $0 GROUP" >&2
    exit 2
fi
group=$1
case $group in
    ''|-*|*[!A-Za-z0-9:_.@\\-]*)
        echo "$0: invalid group name: $group" >&2
        exit 2
        ;;
esac

wants=$(systemctl show --property=Wants --value -- "$group.target")
templates="$(dirname "$0")/$group.templates"
{
    for unit in $wants; do
        case $unit in
            *.service) printf '%s\n' "${unit%.service}" ;;
        esac
    done
    if [ -r "$templates" ]; then
        grep -E '^[A-Za-z0-9:_.\\-]+@$' "$templates" || true
    fi
} | sort -u
