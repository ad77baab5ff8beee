#!/bin/sh
# configure-wlan.sh master SSID CIPHER            < PSK
# configure-wlan.sh client static ADDRESS NETMASK GATEWAY DNS SSID < PSK
# configure-wlan.sh client dhcp SSID               < PSK
#
# Applies the WLAN set-up that varnod sends (setting Scripts/configurewlan)
# with NetworkManager:
#   master   wlan0 becomes an access point (shared IPv4) for SSID, WPA2 with
#            the pairwise CIPHER (CCMP or TKIP) and the passphrase PSK
#   client   wlan0 joins SSID, with a fixed address (static: NETMASK is a
#            prefix length, GATEWAY 0.0.0.0 means none, DNS servers separated
#            by ";") or by DHCP; an empty PSK joins an open network
# PSK is a WPA passphrase of 8 to 63 characters or 64 hex digits. It is read
# from standard input (all of it, less the line feeds at its end), never taken
# from the command line, which every user of the machine can see.
#
# The new connection is built under a scratch name and replaces the old one
# only when NetworkManager accepted it, so a refused set-up loses nothing.
# Everything goes to standard output, which varnod shows as the result (to any
# user), so the passphrase is never printed; errors start with "Error: ".
# Environment: NMCLI (default nmcli), WLAN_CONNECTION (default wlan),
# WLAN_INTERFACE (default wlan0).
set -u
set -f  # no globbing: arguments are split, never expanded to file names
export LC_ALL=C  # byte-wise character classes and lengths

nmcli=${NMCLI:-nmcli}
connection=${WLAN_CONNECTION:-wlan}
interface=${WLAN_INTERFACE:-wlan0}

# fail, is_ipv4, is_prefix and dns_servers.
# shellcheck source=network-checks.sh source-path=SCRIPTDIR
. "$(dirname -- "$0")/network-checks.sh"

usage() {
    fail "usage: $0 master SSID CIPHER | client static ADDRESS NETMASK GATEWAY DNS SSID | client dhcp SSID (the passphrase on standard input)"
}

# The passphrase: all of standard input, without its trailing line feeds (a
# line feed inside it is refused by check_psk).
read_psk() {
    psk=$(cat) || fail "could not read the passphrase (psk) from standard input"
}

check_ssid() {
    [ -n "$1" ] || fail "the network name (ssid) is empty"
    [ "$(printf '%s' "$1" | wc -c)" -le 32 ] || fail "the network name (ssid) is longer than 32 bytes"
}

# Empty is allowed only where the caller says so (open client network).
check_psk() {
    case $1 in
        '') return 0 ;;
        *[!\ -~]*) fail "the passphrase (psk) must be printable ASCII" ;;
    esac
    length=${#1}
    if [ "$length" -eq 64 ]; then
        case $1 in
            *[!0-9A-Fa-f]*) fail "a 64-character passphrase (psk) must be hex digits" ;;
        esac
    elif [ "$length" -lt 8 ] || [ "$length" -gt 63 ]; then
        fail "the passphrase (psk) must have 8 to 63 characters"
    fi
}

[ "$#" -ge 1 ] || usage

# Settings of the new connection, collected as positional parameters of nmcli.
mode=$1
case $mode in
    master)
        [ "$#" -eq 3 ] || usage
        ssid=$2 cipher=$3
        read_psk
        check_ssid "$ssid"
        case $cipher in
            CCMP) pairwise=ccmp ;;
            TKIP) pairwise=tkip ;;
            *) fail "cipher must be CCMP or TKIP, not '$cipher'" ;;
        esac
        [ -n "$psk" ] || fail "an access point needs a passphrase (psk)"
        check_psk "$psk"
        set -- 802-11-wireless.mode ap ipv4.method shared \
            wifi-sec.key-mgmt wpa-psk wifi-sec.proto rsn wifi-sec.pairwise "$pairwise" \
            wifi-sec.psk "$psk"
        echo "Access point on $interface:"
        echo "  ssid:   $ssid"
        echo "  cipher: $cipher"
        echo "  psk:    (set)"
        ;;
    client)
        [ "$#" -ge 2 ] || usage
        addressing=$2
        case $addressing in
            static)
                [ "$#" -eq 7 ] || usage
                address=$3 netmask=$4 gateway=$5 dns=$6 ssid=$7
                read_psk
                is_ipv4 "$address" || fail "invalid address '$address'"
                is_prefix "$netmask" || fail "invalid netmask '$netmask' (expected 0..32)"
                is_ipv4 "$gateway" || fail "invalid gateway '$gateway'"
                [ "$gateway" = 0.0.0.0 ] && gateway=
                dns_servers "" "$dns"
                check_ssid "$ssid"
                check_psk "$psk"
                set -- 802-11-wireless.mode infrastructure ipv4.method manual \
                    ipv4.addresses "$address/$netmask" ipv4.gateway "$gateway" \
                    ipv4.dns "$dns_list"
                echo "Client of $ssid on $interface:"
                echo "  address: $address/$netmask"
                echo "  gateway: ${gateway:-(none)}"
                echo "  dns:     ${dns_list:-(none)}"
                ;;
            dhcp)
                [ "$#" -eq 3 ] || usage
                ssid=$3
                read_psk
                check_ssid "$ssid"
                check_psk "$psk"
                set -- 802-11-wireless.mode infrastructure ipv4.method auto
                echo "Client of $ssid on $interface:"
                echo "  address: by DHCP"
                ;;
            *) fail "client addressing must be static or dhcp, not '$addressing'" ;;
        esac
        if [ -n "$psk" ]; then
            set -- "$@" wifi-sec.key-mgmt wpa-psk wifi-sec.psk "$psk"
            echo "  psk:     (set)"
        else
            echo "  psk:     (none, open network)"
        fi
        ;;
    *) usage ;;
esac

# nmcli's own messages go to the result; they never contain the passphrase.
run_nmcli() {
    if ! output=$("$nmcli" "$@" 2>&1); then
        [ -n "$output" ] && echo "$output"
        return 1
    fi
    [ -n "$output" ] && echo "$output"
    return 0
}

scratch="$connection.new"
"$nmcli" connection delete "$scratch" >/dev/null 2>&1
if ! run_nmcli connection add type wifi ifname "$interface" con-name "$scratch" \
        autoconnect yes ssid "$ssid" "$@"; then
    "$nmcli" connection delete "$scratch" >/dev/null 2>&1
    echo "Error: NetworkManager refused the new set-up; connection $connection is unchanged"
    exit 1
fi

if "$nmcli" connection show "$connection" >/dev/null 2>&1; then
    if ! run_nmcli connection delete "$connection"; then
        "$nmcli" connection delete "$scratch" >/dev/null 2>&1
        echo "Error: could not replace connection $connection; it is unchanged"
        exit 1
    fi
fi
if ! run_nmcli connection modify "$scratch" connection.id "$connection"; then
    echo "Error: the new set-up is stored as connection $scratch but could not be renamed to $connection"
    exit 1
fi
echo "Settings stored as connection $connection."

if ! run_nmcli -w 30 connection up "$connection"; then
    echo "Error: nmcli could not activate connection $connection"
    exit 1
fi
echo "Connection $connection active."
