#!/usr/bin/env bash
# startstopservice.sh NAME start|stop
# Starts or stops a service of the demo's simulated robot (see lib.sh), for
# varnod's setting Scripts/startstopservice.
set -u

if [ "$#" -ne 2 ]; then
    echo "usage: startstopservice.sh NAME start|stop" >&2
    exit 2
fi
case $2 in
    start | stop) ;;
    *)
        echo "startstopservice.sh: unknown verb: $2 (expected start or stop)" >&2
        exit 2
        ;;
esac
exec "${BASH_SOURCE[0]%/*}/systemctl" "$2" "$1"
