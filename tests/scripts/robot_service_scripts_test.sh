#!/usr/bin/env bash
# Runs the robot's service scripts (scripts/robot/enableservice.sh and
# startstopservice.sh) with a stand-in systemctl first on PATH that records its
# arguments, and checks what reaches systemctl and what is refused.
#   robot_service_scripts_test.sh SOURCE_DIR
set -u
scripts=$1/scripts/robot
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin"
cat >"$work/bin/systemctl" <<'STANDIN'
#!/bin/sh
echo "$*" >>"$CALLS"
STANDIN
chmod +x "$work/bin/systemctl"
export PATH="$work/bin:$PATH" CALLS="$work/calls"

failures=0
# expect SCRIPT STATUS CALLS ARGUMENTS...: the script ends with STATUS and
# systemctl was called with CALLS (lines joined by "; ", empty for none).
expect() {
    local script=$1 status=$2 calls=$3
    shift 3
    : >"$CALLS"
    "$scripts/$script" "$@" 2>"$work/err"
    local got=$?
    local seen
    seen=$(paste -sd';' "$CALLS" | sed 's/;/; /g')
    if [ "$got" != "$status" ] || [ "$seen" != "$calls" ]; then
        echo "FAIL: $script $*: status $got (expected $status), systemctl calls '$seen' (expected '$calls')"
        sed 's/^/  stderr: /' "$work/err"
        failures=$((failures + 1))
    fi
    if [ "$status" = 2 ] && [ ! -s "$work/err" ]; then
        echo "FAIL: $script $*: refused without a message"
        failures=$((failures + 1))
    fi
}

expect startstopservice.sh 0 "--no-block start -- drived.service" drived start
expect startstopservice.sh 0 "--no-block stop -- getty@tty1.service" getty@tty1 stop
expect enableservice.sh 0 "unmask -- drived.service; enable -- drived.service" drived enable
expect enableservice.sh 0 "disable -- drived.service; mask -- drived.service" drived disable
for script in startstopservice.sh enableservice.sh; do
    expect "$script" 2 "" drived
    expect "$script" 2 "" drived start extra
    expect "$script" 2 "" drived restart
    expect "$script" 2 "" -drived stop
    expect "$script" 2 "" "" stop
    expect "$script" 2 "" "a b" stop
    expect "$script" 2 "" "../x" stop
    expect "$script" 2 "" 'a;reboot' stop
done
# Each script takes only its own verbs.
expect startstopservice.sh 2 "" drived enable
expect enableservice.sh 2 "" drived start

[ "$failures" = 0 ] && echo "all cases passed"
exit $((failures > 0))
