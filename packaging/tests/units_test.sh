#!/usr/bin/env bash
# systemd-analyze verify accepts both unit files as the package installs
# them: unpacked into a scratch root, beside a copy of this machine's own
# system units (the targets they depend on), so that ExecStart= is checked
# against the packaged programs. Warnings fail the test as errors do.
#   units_test.sh PACKAGE_DIR
set -euo pipefail
source "$(dirname "$0")/lib.sh"

deb=$(package_file "$1")
command -v systemd-analyze >/dev/null || fail "systemd-analyze is not installed (package systemd)"
[ -d /lib/systemd/system ] || fail "no system units in /lib/systemd/system to verify against"
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT

dpkg-deb -x "$deb" "$root"
cp -an /lib/systemd/system/. "$root/lib/systemd/system/"

status=0
output=$(systemd-analyze verify --root="$root" callod.service varnod.service 2>&1) || status=$?
[ -z "$output" ] || echo "$output" >&2
[ "$status" -eq 0 ] || fail "systemd-analyze verify exited with $status"
[ -z "$output" ] || fail "systemd-analyze verify reported problems"

# What the daemons rely on.
varnod=$root/lib/systemd/system/varnod.service
callod=$root/lib/systemd/system/callod.service
[[ " $(unit_value "$varnod" Wants) " == *" callod.service "* ]] || fail "varnod does not want callod"
[[ " $(unit_value "$varnod" After) " == *" callod.service "* ]] || fail "varnod does not start after callod"
for unit in "$varnod" "$callod"; do
    for setting in Restart=on-failure KillSignal=SIGTERM WorkingDirectory=/var/lib/kestro \
        StateDirectory=kestro ProtectSystem=strict Type=notify; do
        grep -qxF "$setting" "$unit" || fail "${unit##*/} lacks $setting"
    done
    grep -q '^WatchdogSec=[1-9]' "$unit" || fail "${unit##*/} has no watchdog"
done
grep -qxF "ReadWritePaths=/etc/kestro" "$varnod" || fail "varnod cannot write /etc/kestro"
echo "unit files: ok"
