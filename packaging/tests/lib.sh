# shellcheck shell=bash
# Shared helpers of the packaging tests (sourced by bash scripts).

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# The one .deb in directory $1.
package_file() {
    local files=("$1"/*.deb)
    if [ "${#files[@]}" -ne 1 ] || [ ! -f "${files[0]}" ]; then
        fail "expected exactly one package in $1, found: ${files[*]}"
    fi
    printf '%s\n' "${files[0]}"
}

# Value of KEY= in a unit file (first occurrence).
unit_value() {
    sed -n "s/^$2=//p" "$1" | head -n 1
}

# True when something accepts TCP connections on 127.0.0.1:$1.
port_open() {
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

# A loopback port that nothing listens on right now.
free_port() {
    local port tries=0
    while :; do
        port=$((20000 + RANDOM % 40000))
        port_open "$port" || break
        tries=$((tries + 1))
        [ "$tries" -lt 100 ] || fail "no free port found"
    done
    printf '%s\n' "$port"
}

# Polls COMMAND... every 0.2 s for up to $1 seconds; true once it succeeds.
wait_for() {
    local limit=$(($1 * 5)) i=0
    shift
    until "$@"; do
        i=$((i + 1))
        [ "$i" -lt "$limit" ] || return 1
        sleep 0.2
    done
}

# Full keys ("Group/key") of the key lines of an INI-like configuration file,
# one per line, as varnod's configuration library reads them.
conf_keys() {
    awk '
        { t = $0; gsub(/^[ \t\r]+|[ \t\r]+$/, "", t) }
        t == "" || t ~ /^[#;]/ { next }
        t ~ /^\[.*\]$/ { group = substr(t, 2, length(t) - 2); next }
        match(t, /[ \t=]/) { print group "/" substr(t, 1, RSTART - 1) }
    ' "$1"
}

# Value of the full key $2 ("Group/key") in configuration file $1.
conf_value() {
    awk -v want="$2" '
        { t = $0; gsub(/^[ \t\r]+|[ \t\r]+$/, "", t) }
        t == "" || t ~ /^[#;]/ { next }
        t ~ /^\[.*\]$/ { group = substr(t, 2, length(t) - 2); next }
        match(t, /[ \t=]/) {
            if (group "/" substr(t, 1, RSTART - 1) == want) { value = substr(t, RSTART + 1); found = 1 }
        }
        END { if (found) print value; else exit 1 }
    ' "$1"
}
