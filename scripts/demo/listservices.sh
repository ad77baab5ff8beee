#!/usr/bin/env bash
# listservices.sh GROUP
# The services of a group on the demo's simulated robot (see lib.sh), for
# varnod's setting Scripts/listservices: the units that GROUP.target wants,
# one name per line without ".service"; a template is listed as "name@".
set -u

# shellcheck source=lib.sh source-path=SCRIPTDIR
. "${BASH_SOURCE[0]%/*}/lib.sh"

[ "$#" -eq 1 ] || demo_fail "usage: listservices.sh GROUP"
demo_valid_name "$1" || demo_fail "invalid group name: $1"
target=$units_dir/$1.target
[ -f "$target" ] || exit 0

while IFS= read -r line; do
    case $line in
        Wants=*)
            for unit in ${line#Wants=}; do
                case $unit in
                    *.service) printf '%s\n' "${unit%.service}" ;;
                esac
            done
            ;;
    esac
done < "$target"
