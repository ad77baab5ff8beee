#!/usr/bin/env bash
# configure-eth.sh METHOD ADDRESS NETMASK GATEWAY DNS ENABLE1 ADDRESS1 NETMASK1 GATEWAY1 ENABLE2 ADDRESS2 NETMASK2 GATEWAY2
# Applies a wired set-up to the demo's simulated robot (see lib.sh), for
# varnod's setting Scripts/configureeth: runs the robot's own sample script,
# scripts/robot/configure-eth.sh, with the demo's nmcli and connection folder,
# so that the connection files varnod reads change and nothing else does.
set -u

here=$(cd "$(dirname -- "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=lib.sh source-path=SCRIPTDIR
. "$here/lib.sh"

NMCLI=$here/nmcli NM_CONNECTIONS_DIR=$connections_dir ETH_CONNECTION=eth0 \
    exec "$here/../robot/configure-eth.sh" "$@"
