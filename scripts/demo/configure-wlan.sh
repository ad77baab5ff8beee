#!/usr/bin/env bash
# configure-wlan.sh master SSID CIPHER | client static ... | client dhcp SSID, the
# passphrase (PSK) on standard input, which the robot's script reads.
# Applies a wireless set-up to the demo's simulated robot (see lib.sh), for
# varnod's setting Scripts/configurewlan: runs the robot's own sample script,
# scripts/robot/configure-wlan.sh, with the demo's nmcli and connection folder,
# so that the connection files varnod reads change and nothing else does.
set -u

here=$(cd "$(dirname -- "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=lib.sh source-path=SCRIPTDIR
. "$here/lib.sh"

NMCLI=$here/nmcli NM_CONNECTIONS_DIR=$connections_dir WLAN_CONNECTION=wlan WLAN_INTERFACE=wlan0 \
    exec "$here/../robot/configure-wlan.sh" "$@"
