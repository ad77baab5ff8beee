#!/usr/bin/env bash
# servicestate.sh
# The state of every loaded service unit of the demo's simulated robot (see
# lib.sh), for varnod's setting Scripts/servicestate: one line each with the
# five columns unit, load, active, sub and a one-word description.
set -u

[ "$#" -eq 0 ] || { echo "usage: servicestate.sh" >&2; exit 2; }
exec "${BASH_SOURCE[0]%/*}/systemctl" list-units
