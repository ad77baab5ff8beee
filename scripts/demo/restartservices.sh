#!/usr/bin/env bash
# restartservices.sh NAME...
# Restarts services of the demo's simulated robot (see lib.sh), for varnod's
# setting Scripts/reloadconfig, which appends the names of the daemons whose
# configuration files changed.
set -u

[ "$#" -ge 1 ] || exit 0
exec "${BASH_SOURCE[0]%/*}/systemctl" restart "$@"
