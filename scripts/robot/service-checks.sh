#!/bin/sh
# The argument checks that enableservice.sh and startstopservice.sh share;
# each sources this file from its own folder. Run on its own it does nothing.

# check_service_call VERB1 VERB2 ARGUMENTS...
# Ends the script with status 2 and a message on standard error unless the
# arguments are a service name and one of the two verbs. A name is letters,
# digits and : _ . @ \ - and does not begin with -, so it can never read as an
# option of systemctl nor leave the unit's name.
check_service_call() {
    first=$1
    second=$2
    shift 2
    if [ "$#" -ne 2 ]; then
        echo "usage: $0 NAME $first|$second" >&2
        exit 2
    fi
    case $1 in
        '' | -* | *[!A-Za-z0-9:_.@\\-]*)
            echo "$0: invalid service name: $1" >&2
            exit 2
            ;;
    esac
    case $2 in
        "$first" | "$second") ;;
        *)
            echo "$0: unknown verb: $2 (expected $first or $second)" >&2
            exit 2
            ;;
    esac
}
