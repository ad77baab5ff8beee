#!/usr/bin/env bash
# scripts/run-demo.sh as a user runs it, with the programs of an existing
# build (DEMO_SKIP_BUILD=1, BUILD_DIR) on free loopback ports (VARNOD_PORT,
# CALLOD_PORT) and its temporary folder below a scratch TMPDIR: the robot
# answers, its odometry moves after a drive command, and SIGINT (Ctrl+C)
# ends the script with status 0, both daemons and the temporary folder gone.
#   run_demo_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
source "$(dirname "$0")/../../packaging/tests/lib.sh"

src=$1
build=$2
work=$(mktemp -d)
demo_pid=
daemons=()
cleanup() {
    local pid
    for pid in $demo_pid "${daemons[@]}"; do
        kill -KILL "$pid" 2>/dev/null || true
    done
    rm -rf "$work"
}
trap cleanup EXIT

# True while process $1 runs (a zombie has ended).
alive() {
    local state
    state=$(ps -o stat= -p "$1") || return 1
    [[ $state != Z* ]]
}

varnod_port=$(free_port)
callod_port=$(free_port)
while [ "$callod_port" = "$varnod_port" ]; do callod_port=$(free_port); done
mkdir "$work/tmp"

# With job control the demo runs in a process group of its own that does not
# ignore SIGINT, as when started from a terminal.
set -m
DEMO_SKIP_BUILD=1 BUILD_DIR=$build VARNOD_PORT=$varnod_port CALLOD_PORT=$callod_port \
    DEMO_OPERATOR_PASSWORD=op-secret DEMO_ADMIN_PASSWORD=admin-secret TMPDIR=$work/tmp \
    "$src/scripts/run-demo.sh" >"$work/demo.out" 2>&1 &
demo_pid=$!
set +m

ready() {
    alive "$demo_pid" || { cat "$work/demo.out" >&2; fail "run-demo.sh ended at start"; }
    grep -q '^Press Ctrl+C to stop.' "$work/demo.out"
}
wait_for 60 ready || { cat "$work/demo.out" >&2; fail "run-demo.sh did not get ready"; }
demo=$(sed -n 's/^Settings and logs: //p' "$work/demo.out")
[[ $demo == "$work/tmp/"* && -d $demo ]] || fail "no temporary folder below TMPDIR: '$demo'"
mapfile -t daemons < <(pgrep -P "$demo_pid")
names=$(for pid in "${daemons[@]}"; do ps -o comm= -p "$pid"; done | sort | tr '\n' ' ')
[ "$names" = "callod varnod " ] || fail "run-demo.sh runs '$names' instead of callod and varnod"

url=http://127.0.0.1:$varnod_port
wait_for 30 robot_sends_after "$url" 0 || fail "no odometry from the robot: '${odometry:-}'"
before=$odometry
login=$(curl -sS --max-time 5 -X PUT -d '{"role":"operator","password":"op-secret"}' "$url/data/login?sid=test")
grep -q '"success": *true' <<<"$login" || fail "operator login failed: $login"

# Drives (the watchdog stops the robot half a second after each command)
# until x, y or phi has changed.
moved() {
    local status
    status=$(curl -sS --max-time 5 -o /dev/null -w '%{http_code}' -X PUT -d '[0.2, 0, 0.5]' \
        "$url/data/omnidrive?sid=test")
    [ "$status" = 200 ] || fail "drive command answered $status"
    odometry_read "$url" && [ "$(cut -d, -f1-3 <<<"$odometry")" != "$(cut -d, -f1-3 <<<"$before")" ]
}
wait_for 10 moved || fail "the odometry did not move after drive commands: $before -> $odometry"
echo "odometry: $before -> $odometry"

kill -INT "$demo_pid"
status=0
wait "$demo_pid" || status=$?
demo_pid=
[ "$status" -eq 0 ] || { cat "$work/demo.out" >&2; fail "run-demo.sh exited with $status after SIGINT"; }
for pid in "${daemons[@]}"; do
    if alive "$pid"; then
        fail "$(ps -o comm= -p "$pid") ($pid) still runs after SIGINT"
    fi
done
daemons=()
[ ! -e "$demo" ] || fail "the temporary folder $demo is still there"
echo "run-demo.sh: ok"
