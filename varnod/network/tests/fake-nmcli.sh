#!/bin/sh
# Stands in for nmcli in tests of the sample network scripts. It keeps each
# connection as a keyfile NAME.nmconnection in $NM_CONNECTIONS_DIR, written the
# way NetworkManager 1.42 writes one (addresses numbered from 1 in the order
# given, then dns, gateway and method; "pairwise" and "proto" as lists), and
# its properties in $NM_CONNECTIONS_DIR/fake-nmcli/NAME. It knows only the
# commands and properties the sample scripts use; anything else fails, so a
# script that starts using more is noticed. Every call is appended to
# $NM_CONNECTIONS_DIR/fake-nmcli/calls.
set -eu
dir=${NM_CONNECTIONS_DIR:?}
state_dir=$dir/fake-nmcli
mkdir -p "$state_dir"
printf '%s\n' "$*" >> "$state_dir/calls"

if [ "${1-}" = -w ]; then
    shift 2
fi

fail() {
    echo "Error: $*" >&2
    exit "${code:-2}"
}

# get NAME KEY: a stored property of connection NAME (empty when unset).
get() {
    sed -n "s/^$2=//p" "$state_dir/$1" | tail -n 1
}

# set NAME KEY VALUE
set_property() {
    printf '%s=%s\n' "$2" "$3" >> "$state_dir/$1"
}

# Applies "property value" pairs to connection NAME.
apply() {
    name=$1
    shift
    while [ "$#" -ge 2 ]; do
        case $1 in
            802-11-wireless.mode) key=wifi.mode ;;
            wifi-sec.key-mgmt) key=wifi-security.key-mgmt ;;
            wifi-sec.proto) key=wifi-security.proto ;;
            wifi-sec.pairwise) key=wifi-security.pairwise ;;
            wifi-sec.psk) key=wifi-security.psk ;;
            ssid) key=wifi.ssid ;;
            ipv4.method | ipv4.addresses | ipv4.gateway | ipv4.dns | connection.id) key=$1 ;;
            autoconnect) key=connection.autoconnect ;;
            *) fail "invalid property '$1'" ;;
        esac
        set_property "$name" "$key" "$2"
        shift 2
    done
    [ "$#" -eq 0 ] || fail "value missing for '$1'"
    if [ "$(get "$name" ipv4.method)" = manual ] && [ -z "$(get "$name" ipv4.addresses)" ]; then
        code=4 fail "ipv4.addresses: this property cannot be empty for 'method=manual'"
    fi
    if [ -n "$(get "$name" ipv4.gateway)" ] && [ -z "$(get "$name" ipv4.addresses)" ]; then
        code=4 fail "ipv4.gateway: gateway cannot be set if there are no addresses configured"
    fi
}

# A semicolon list as the keyfile writes it: "a,b" -> "a;b;".
keyfile_list() {
    [ -n "$1" ] && printf '%s;' "$(printf '%s' "$1" | tr ',' ';')"
}

write_keyfile() {
    name=$1
    {
        echo "[connection]"
        echo "id=$name"
        echo "type=$(get "$name" connection.type)"
        echo "interface-name=$(get "$name" connection.interface-name)"
        echo
        if [ "$(get "$name" connection.type)" = wifi ]; then
            echo "[wifi]"
            echo "mode=$(get "$name" wifi.mode)"
            echo "ssid=$(get "$name" wifi.ssid)"
            echo
            if [ -n "$(get "$name" wifi-security.key-mgmt)" ]; then
                echo "[wifi-security]"
                echo "key-mgmt=$(get "$name" wifi-security.key-mgmt)"
                pairwise=$(get "$name" wifi-security.pairwise)
                [ -n "$pairwise" ] && echo "pairwise=$(keyfile_list "$pairwise")"
                proto=$(get "$name" wifi-security.proto)
                [ -n "$proto" ] && echo "proto=$(keyfile_list "$proto")"
                echo "psk=$(get "$name" wifi-security.psk)"
                echo
            fi
        fi
        echo "[ipv4]"
        n=0
        old_ifs=$IFS
        IFS=,
        for address in $(get "$name" ipv4.addresses); do
            n=$((n + 1))
            echo "address$n=$address"
        done
        IFS=$old_ifs
        dns=$(get "$name" ipv4.dns)
        [ -n "$dns" ] && echo "dns=$(keyfile_list "$dns")"
        gateway=$(get "$name" ipv4.gateway)
        [ -n "$gateway" ] && echo "gateway=$gateway"
        echo "method=$(get "$name" ipv4.method)"
    } > "$dir/$name.nmconnection"
}

exists() {
    [ -f "$state_dir/$1" ]
}

[ "${1-}" = connection ] || fail "unsupported command '$*'"
shift
command=${1-}
shift
case $command in
    add)
        type='' ifname='' name=''
        while [ "$#" -ge 2 ]; do
            case $1 in
                type) type=$2 ;;
                ifname) ifname=$2 ;;
                con-name) name=$2 ;;
                *) break ;;
            esac
            shift 2
        done
        if [ -z "$type" ] || [ -z "$name" ]; then
            fail "type and con-name are needed"
        fi
        ! exists "$name" || fail "connection '$name' exists"
        printf 'connection.type=%s\nconnection.interface-name=%s\nipv4.method=auto\n' \
            "$type" "$ifname" > "$state_dir/$name"
        if ! (apply "$name" "$@"); then
            rm -f "$state_dir/$name"
            exit 4
        fi
        write_keyfile "$name"
        echo "Connection '$name' successfully added."
        ;;
    modify)
        name=${1-}
        shift
        exists "$name" || code=10 fail "unknown connection '$name'"
        cp "$state_dir/$name" "$state_dir/$name.before"
        if ! (apply "$name" "$@"); then
            mv "$state_dir/$name.before" "$state_dir/$name"
            exit 4
        fi
        rm -f "$state_dir/$name.before"
        new=$(get "$name" connection.id)
        if [ -n "$new" ] && [ "$new" != "$name" ]; then
            # A new id: the keyfile is written under the new name.
            grep -v '^connection\.id=' "$state_dir/$name" > "$state_dir/$new"
            rm -f "$state_dir/$name" "$dir/$name.nmconnection"
            name=$new
        fi
        write_keyfile "$name"
        ;;
    delete)
        name=${1-}
        exists "$name" || code=10 fail "unknown connection '$name'"
        rm -f "$state_dir/$name" "$dir/$name.nmconnection"
        echo "Connection '$name' successfully deleted."
        ;;
    show)
        name=${1-}
        exists "$name" || code=10 fail "no such connection profile '$name'"
        echo "connection.id: $name"
        ;;
    up)
        name=${1-}
        exists "$name" || code=10 fail "unknown connection '$name'"
        echo "Connection successfully activated"
        ;;
    *) fail "unsupported command 'connection $command'" ;;
esac
