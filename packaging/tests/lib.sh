# shellcheck shell=bash
# Shared helpers of the packaging and script tests (sourced by bash scripts).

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

# A loopback port that was free a moment ago (the kernel's choice, so no
# other socket holds it).
free_port() {
    python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])' ||
        fail "no free port found"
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

# The files (not folders) that the package ships, as "mode path" lines,
# sorted, for the source tree $1.
shipped_files() {
    local program script
    {
        for program in callod splicor tessel_interpreter varnod varnod-passwd; do
            echo "-rwxr-xr-x usr/bin/$program"
        done
        echo "-rw-r--r-- etc/kestro/callod.conf"
        echo "-rw-r--r-- usr/share/kestro/varnod.conf.dist"
        echo "-rw-r--r-- lib/systemd/system/callod.service"
        echo "-rw-r--r-- lib/systemd/system/varnod.service"
        for script in "$1"/scripts/robot/*.sh; do
            echo "-rwxr-xr-x usr/lib/kestro/scripts/${script##*/}"
        done
        (cd "$1/web" && find . -type f -printf '%P\n') | sed 's|^|-rw-r--r-- opt/kestro/kestroweb/|'
    } | sort
}

# Reads /data/odometry of the varnod at URL $1 into $odometry, and its last
# number, the sequence number of the robot's readings, into $sequence. Fails
# unless the body is seven numbers. Without a robot varnod answers zeros; a
# sequence number that counts up shows that the robot's readings arrive.
odometry_read() {
    local number='-?[0-9]+(\.[0-9]+)?([eE][-+]?[0-9]+)?'
    odometry=$(curl -sS --max-time 5 "$1/data/odometry" | tr -d ' \n\r')
    [[ $odometry =~ ^\[($number,){6}[0-9]+\]$ ]] || return 1
    sequence=${odometry##*,}
    sequence=${sequence%]}
}

# True once the sequence number of varnod $1's odometry is past $2.
robot_sends_after() {
    odometry_read "$1" && [ "$sequence" -gt "$2" ]
}
