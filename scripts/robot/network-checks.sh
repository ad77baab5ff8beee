#!/bin/sh
# The checks that configure-eth.sh and configure-wlan.sh share; each sources
# this file from its own folder. Run on its own it does nothing.

# Prints the error (the result text varnod shows) and ends the script.
fail() {
    echo "Error: $*"
    exit 2
}

# True for a dotted IPv4 address of four octets 0..255.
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

# True for a prefix length 0..32.
is_prefix() {
    case $1 in
        '' | *[!0-9]*) return 1 ;;
    esac
    [ "${#1}" -le 2 ] && [ "$1" -le 32 ]
}

# dns_servers LABEL TEXT: the servers of TEXT (separated by ";", "," or
# blanks) as nmcli's comma list in dns_list; an invalid one ends the script
# with an error that starts with LABEL.
dns_servers() {
    dns_list=
    old_ifs=$IFS
    IFS=';, '
    for server in $2; do
        is_ipv4 "$server" || fail "${1}invalid DNS server '$server'"
        dns_list="${dns_list:+$dns_list,}$server"
    done
    IFS=$old_ifs
}
