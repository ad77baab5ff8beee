#!/bin/sh
# servicestate.sh
# Prints the state of every loaded service unit for varnod (setting
# Scripts/servicestate), one line each with five columns separated by blanks:
#   unit load active sub description
# The description is made one word (its blanks become "_"), because varnod
# reads exactly five columns.
set -eu

if [ "$#" -ne 0 ]; then
    echo "usage: $0" >&2
    exit 2
fi

systemctl list-units --type=service --all --plain --no-legend --no-pager |
    awk '{
        # Failed or missing units may carry a marker column in front.
        if ($1 !~ /\.service$/) { $1 = ""; $0 = $0 }
        if (NF < 4) next
        desc = $5
        for (i = 6; i <= NF; i++) desc = desc "_" $i
        if (desc == "") desc = "-"
        print $1, $2, $3, $4, desc
    }'
