#!/bin/sh
# configure-eth.sh METHOD ADDRESS NETMASK GATEWAY DNS \
#                  ENABLE1 ADDRESS1 NETMASK1 GATEWAY1 \
#                  ENABLE2 ADDRESS2 NETMASK2 GATEWAY2
#
# Applies the wired IPv4 set-up that varnod sends (setting
# Scripts/configureeth) to the NetworkManager connection of eth0:
#   METHOD        auto (DHCP) or manual
#   ADDRESS       main address, dotted (required for manual)
#   NETMASK       prefix length 0..32
#   GATEWAY       dotted; 0.0.0.0 means none
#   DNS           servers separated by ";" (a trailing ";" is fine) or empty
#   ENABLEn       yes or no: whether alias n (eth0:1, eth0:2) is used
#   ADDRESSn, NETMASKn, GATEWAYn   the alias address; a connection has one
#                 gateway only, so alias gateways are reported, not applied
#
# Everything goes to standard output, which varnod shows as the result; errors
# start with "Error: ". Nothing is changed unless every argument is valid.
# Environment: NMCLI (default nmcli), ETH_CONNECTION (default eth0).
set -u
set -f  # no globbing: arguments are split, never expanded to file names
export LC_ALL=C  # byte-wise character classes and lengths

nmcli=${NMCLI:-nmcli}
connection=${ETH_CONNECTION:-eth0}

fail() {
    echo "Error: $*"
    exit 2
}

is_ipv4() {
    case $1 in
        '' | *[!0-9.]* | .* | *. | *..*) return 1 ;;
    esac
    old_ifs=$IFS
    IFS=.
    # shellcheck disable=SC2086 # split the address into its octets
    set -- $1
    IFS=$old_ifs
    [ "$#" -eq 4 ] || return 1
    for octet in "$@"; do
        [ "${#octet}" -le 3 ] && [ "$octet" -le 255 ] || return 1
    done
}

is_prefix() {
    case $1 in
        '' | *[!0-9]*) return 1 ;;
    esac
    [ "${#1}" -le 2 ] && [ "$1" -le 32 ]
}

if [ "$#" -ne 13 ]; then
    fail "expected 13 arguments, got $#"
fi

method=$1 address=$2 netmask=$3 gateway=$4 dns=$5

case $method in
    auto | manual) ;;
    *) fail "eth0: method must be auto or manual, not '$method'" ;;
esac

# The main address counts only for a fixed address; with DHCP it is ignored.
addresses=
if [ "$method" = manual ]; then
    is_ipv4 "$address" || fail "eth0: invalid address '$address'"
    is_prefix "$netmask" || fail "eth0: invalid netmask '$netmask' (expected 0..32)"
    addresses="$address/$netmask"
fi

is_ipv4 "$gateway" || fail "eth0: invalid gateway '$gateway'"
if [ "$gateway" = 0.0.0.0 ] || [ "$method" = auto ]; then
    gateway=
fi

dns_list=
old_ifs=$IFS
IFS=';, '
for server in $dns; do
    is_ipv4 "$server" || fail "eth0: invalid DNS server '$server'"
    dns_list="${dns_list:+$dns_list,}$server"
done
IFS=$old_ifs

notes=
shift 5
for alias in 1 2; do
    enable=$1 alias_address=$2 alias_netmask=$3 alias_gateway=$4
    shift 4
    case $enable in
        no) continue ;;
        yes) ;;
        *) fail "eth0:$alias: enable must be yes or no, not '$enable'" ;;
    esac
    is_ipv4 "$alias_address" || fail "eth0:$alias: invalid address '$alias_address'"
    is_prefix "$alias_netmask" || fail "eth0:$alias: invalid netmask '$alias_netmask' (expected 0..32)"
    is_ipv4 "$alias_gateway" || fail "eth0:$alias: invalid gateway '$alias_gateway'"
    addresses="${addresses:+$addresses,}$alias_address/$alias_netmask"
    if [ "$alias_gateway" != 0.0.0.0 ]; then
        notes="${notes}Note: gateway $alias_gateway of eth0:$alias is not applied (one gateway per connection)
"
    fi
done

echo "Connection $connection:"
echo "  method:    $method"
echo "  addresses: ${addresses:-(none)}"
echo "  gateway:   ${gateway:-(none)}"
echo "  dns:       ${dns_list:-(none)}"
printf '%s' "$notes"

if ! output=$("$nmcli" connection modify "$connection" \
        ipv4.method "$method" ipv4.addresses "$addresses" \
        ipv4.gateway "$gateway" ipv4.dns "$dns_list" 2>&1); then
    [ -n "$output" ] && echo "$output"
    echo "Error: nmcli could not change connection $connection"
    exit 1
fi
[ -n "$output" ] && echo "$output"
echo "Settings stored."

if ! output=$("$nmcli" -w 30 connection up "$connection" 2>&1); then
    [ -n "$output" ] && echo "$output"
    echo "Error: nmcli could not activate connection $connection"
    exit 1
fi
[ -n "$output" ] && echo "$output"
echo "Connection $connection active."
