#!/bin/sh
# startstopservice.sh NAME start|stop
# Starts or stops a service unit for varnod (setting Scripts/startstopservice).
# The job is queued without waiting for it to finish, since varnod gives the
# script only 500 ms.
set -eu

# shellcheck source=service-checks.sh source-path=SCRIPTDIR
. "$(dirname -- "$0")/service-checks.sh"
check_service_call start stop "$@"
name=$1
verb=$2

exec systemctl --no-block "$verb" -- "$name.service"
