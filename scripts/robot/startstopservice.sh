#!/bin/sh
# startstopservice.sh NAME start|stop
# Starts or stops a service unit for varnod (setting Scripts/startstopservice).
# The job is queued without waiting for it to finish, since varnod gives the
# script only 500 ms.
set -eu

if [ "$#" -ne 2 ]; then
    echo "usage: $0 NAME start|stop" >&2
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
case $verb in
    start|stop) ;;
    *)
        echo "$0: unknown verb: $verb (expected start or stop)" >&2
        exit 2
        ;;
esac

exec systemctl --no-block "$verb" -- "$name.service"
