#!/usr/bin/env bash
# Installs the package into a scratch root (dpkg -x and its postinst with
# DPKG_ROOT), starts callod and varnod from the installed files the way their
# units do (ExecStart= and WorkingDirectory= taken from the installed unit
# files, every absolute path moved below the scratch root), on free loopback
# ports, and reads the front end and the odometry of the simulated robot
# through the installed varnod (its sequence number must count up). Then stops both with SIGTERM, as systemd
# does, and checks their exit status and log files.
#   run_test.sh PACKAGE_DIR
set -euo pipefail
source "$(dirname "$0")/lib.sh"

deb=$(package_file "$1")
work=$(mktemp -d)
root=$work/root
pids=()
cleanup() {
    local pid
    for pid in "${pids[@]}"; do
        kill -KILL "$pid" 2>/dev/null || true
    done
    rm -rf "$work"
}
trap cleanup EXIT

dpkg-deb -x "$deb" "$root"
dpkg-deb -e "$deb" "$work/control"
DPKG_ROOT=$root "$work/control/postinst" configure "" >"$work/postinst.log" 2>&1 || {
    cat "$work/postinst.log" >&2
    fail "postinst failed"
}
[ -f "$root/etc/kestro/varnod.conf" ] || fail "postinst did not write etc/kestro/varnod.conf"
[ "$(stat -c %a "$root/etc/kestro/varnod.conf")" = 600 ] || fail "varnod.conf is readable by others"
initial=$root/etc/kestro/initial-admin-password
[ "$(stat -c %a "$initial")" = 600 ] || fail "postinst made no initial-admin-password readable by root only"
grep -q "initial-admin-password" "$work/postinst.log" || fail "postinst did not say where the administrator password is"

# The installed unit's command line, each absolute path (also after "-option=")
# moved below the scratch root.
rooted_command() {
    local word
    for word in $(unit_value "$1" ExecStart); do
        case $word in
            /*) printf '%s\n' "$root$word" ;;
            -*=/*) printf '%s\n' "${word%%=*}=$root/${word#*=/}" ;;
            *) printf '%s\n' "$word" ;;
        esac
    done
}

# Starts the unit's command in its working directory (which systemd creates
# as the StateDirectory); extra arguments are appended. Output goes to
# $work/NAME.out.
start_unit() {
    local name=$1 unit=$root/lib/systemd/system/$1.service
    shift
    local directory
    directory=$root$(unit_value "$unit" WorkingDirectory)
    mkdir -p "$directory"
    local -a command
    mapfile -t command < <(rooted_command "$unit")
    [ -x "${command[0]}" ] || fail "$name.service starts ${command[0]#"$root"}, which is not installed"
    (cd "$directory" && exec "${command[@]}" "$@") >"$work/$name.out" 2>&1 &
    pids+=($!)
}

# Stops the daemon with SIGTERM and expects exit status 0.
stop_daemon() {
    local pid=$1 name=$2 status=0
    kill -TERM "$pid"
    wait "$pid" || status=$?
    [ "$status" -eq 0 ] || { cat "$work/$name.out" >&2; fail "$name exited with $status after SIGTERM"; }
}

# Every program and folder that the settings name below /usr or /opt is there.
while read -r key; do
    value=$(conf_value "$root/etc/kestro/varnod.conf" "$key")
    case $value in
        /usr/* | /opt/* | /var/lib/kestro/*) [ -e "$root$value" ] || fail "$key names $value, which is not installed" ;;
    esac
done < <(conf_keys "$root/etc/kestro/varnod.conf")

callod_port=$(free_port)
http_port=$(free_port)
while [ "$http_port" = "$callod_port" ]; do http_port=$(free_port); done

# callod's RPC library reads callod.conf and callod_user.conf from its working
# directory when they are there, else from the fixed /etc/kestro. Links in the
# working directory stand in for that folder below the scratch root; the port
# goes into callod_user.conf, where a user would change it.
cat >"$root/etc/kestro/callod_user.conf" <<CONF
[Network]
port=$callod_port
address=127.0.0.1
[Callod]
imageinfoscript=$work/create-image-info.sh
CONF
printf '#!/bin/sh\necho "{}"\n' >"$work/create-image-info.sh"
chmod +x "$work/create-image-info.sh"
state=$root$(unit_value "$root/lib/systemd/system/callod.service" WorkingDirectory)
mkdir -p "$state"
ln -s "$root/etc/kestro/callod.conf" "$state/callod.conf"
ln -s "$root/etc/kestro/callod_user.conf" "$state/callod_user.conf"

start_unit callod
callod_pid=${pids[-1]}
wait_for 30 port_open "$callod_port" || { cat "$work/callod.out" >&2; fail "callod does not listen on $callod_port"; }

start_unit varnod "-httpserver=127.0.0.1:$http_port" "-kestro=127.0.0.1:$callod_port"
varnod_pid=${pids[-1]}
wait_for 30 port_open "$http_port" || { cat "$work/varnod.out" >&2; fail "varnod does not listen on $http_port"; }
grep -qxF "confFile = $root/etc/kestro/varnod.conf" "$work/varnod.out" ||
    fail "varnod did not read the installed varnod.conf: $(head -n 1 "$work/varnod.out")"
grep -qxF "General/resourcepath = $root/opt/kestro/kestroweb" "$work/varnod.out" ||
    fail "varnod does not serve the installed front end"

url=http://127.0.0.1:$http_port
curl -sS --max-time 10 -o "$work/index.html" "$url/" || fail "GET / failed"
cmp -s "$work/index.html" "$root/opt/kestro/kestroweb/index.html" || fail "GET / is not the installed index.html"

# Without a robot varnod answers zeros: the installed varnod must reach the
# installed callod's simulated robot, whose readings count up.
wait_for 30 robot_sends_after "$url" 0 || {
    cat "$work/varnod.out" >&2
    fail "no odometry from the robot through the installed varnod; last body: '$odometry'"
}
first=$sequence
wait_for 10 robot_sends_after "$url" "$first" ||
    fail "the odometry's sequence number stays at $first: the robot's readings do not arrive"
echo "odometry: $odometry (sequence $first, then $sequence)"

# The package sets an administrator password: a client that has not logged
# in is no administrator, and the password postinst wrote down logs in.
role=$(curl -sS --max-time 5 "$url/data/userrole?sid=anonymous" | tr -d ' \n')
[ "$role" = '{"role":"operator"}' ] || fail "a client without login is not an operator: $role"
password=$(cat "$initial")
login=$(curl -sS --max-time 10 -X PUT --data "{\"role\":\"admin\",\"password\":\"$password\"}" \
    "$url/data/login?sid=0123456789abcdef0123456789abcdef" | tr -d '\n')
[[ $login == *'"Logged in as admin"'* ]] || fail "the initial administrator password does not log in: $login"

stop_daemon "$varnod_pid" varnod

# HTTPS with the certificate postinst made for the robot, switched on in the
# settings as an administrator would.
ssl=$root/etc/kestro/ssl
[ "$(stat -c %a "$ssl/varnod.key")" = 600 ] || fail "the robot's private key is readable by others"
sed -e "s|^certificate=.*|certificate=$ssl/varnod.crt|" -e "s|^privatekey=.*|privatekey=$ssl/varnod.key|" \
    "$root/etc/kestro/varnod.conf" >"$work/varnod-tls.conf"
start_unit varnod "-httpserver=127.0.0.1:$http_port" "-kestro=127.0.0.1:$callod_port" "-conf=$work/varnod-tls.conf"
varnod_pid=${pids[-1]}
wait_for 30 port_open "$http_port" || { cat "$work/varnod.out" >&2; fail "varnod with HTTPS does not listen"; }
curl -sS --max-time 10 --cacert "$ssl/varnod.crt" -o /dev/null "https://127.0.0.1:$http_port/data/odometry" ||
    fail "no answer over HTTPS with the robot's certificate"
curl -sS --max-time 5 -o /dev/null "http://127.0.0.1:$http_port/data/odometry" 2>/dev/null &&
    fail "plain HTTP is still served beside HTTPS"
stop_daemon "$varnod_pid" varnod
stop_daemon "$callod_pid" callod
pids=()
for log in varnod_log.txt callod_log.txt; do
    [ -f "$state/$log" ] || fail "no $log in the working directory ${state#"$root"}"
done
echo "installed daemons: ok"
