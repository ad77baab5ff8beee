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
#
# NetworkManager numbers the addresses of a connection 1, 2, ... whatever
# slot they came from, so the slot of each address (0 eth0, 1 eth0:1, 2
# eth0:2), in NetworkManager's order, is kept in a hidden file beside the
# connection file, .CONNECTION.nmconnection.slots, which varnod reads with it
# (NetworkManager does not load hidden files).
# Environment: NMCLI (default nmcli), ETH_CONNECTION (default eth0),
# NM_CONNECTIONS_DIR (default /etc/NetworkManager/system-connections).
set -u
set -f  # no globbing: arguments are split, never expanded to file names
export LC_ALL=C  # byte-wise character classes and lengths

nmcli=${NMCLI:-nmcli}
connection=${ETH_CONNECTION:-eth0}
connections_dir=${NM_CONNECTIONS_DIR:-/etc/NetworkManager/system-connections}

# fail, is_ipv4, is_prefix and dns_servers.
# shellcheck source=network-checks.sh source-path=SCRIPTDIR
. "$(dirname -- "$0")/network-checks.sh"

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
slots=
if [ "$method" = manual ]; then
    is_ipv4 "$address" || fail "eth0: invalid address '$address'"
    is_prefix "$netmask" || fail "eth0: invalid netmask '$netmask' (expected 0..32)"
    addresses="$address/$netmask"
    slots=0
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
    slots="${slots:+$slots,}$alias"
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

slots_file="$connections_dir/.$connection.nmconnection.slots"
if ! { printf '%s\n' "# Written by configure-eth.sh: the slot of each address of $connection, in order" \
        "slots=$slots" > "$slots_file.new" && mv "$slots_file.new" "$slots_file"; } 2>/dev/null; then
    rm -f "$slots_file.new" "$slots_file"
    echo "Note: could not write $slots_file; the aliases read back in the order of their addresses"
fi

if ! output=$("$nmcli" -w 30 connection up "$connection" 2>&1); then
    [ -n "$output" ] && echo "$output"
    echo "Error: nmcli could not activate connection $connection"
    exit 1
fi
[ -n "$output" ] && echo "$output"
echo "Connection $connection active."
