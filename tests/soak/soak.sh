#!/usr/bin/env bash
# Soak run: callod (simulated robot) and varnod under mixed load for a while,
# with their memory watched. See the help text below.
set -euo pipefail

usage() {
  cat <<'EOF'
Usage: tests/soak/soak.sh [SECONDS]

Starts callod (simulated robot) and varnod on free 127.0.0.1 ports with
settings, configuration files and programs in a new temporary directory, logs
in an operator and an admin, and keeps a mixed load going for SECONDS
(default 600): sensor reads (~20/s), drive bursts (10 commands/s, with pauses
in which varnod's watchdog must stop the drive), camera images (~5/s, with
idle pauses), the configuration tree (every 3 s), program start and stop with
their output and variables, and role reads. The load generator is soak.py
beside this script (Python 3 standard library).

Every reply is checked. Memory of both daemons (VmRSS, VmHWM) is sampled
every 10 s (every SECONDS/10 s for runs under 100 s) and printed as a table;
the warm-up is the first 60 s (10 % of runs shorter than 600 s). The summary
gives requests, failures, p50/p99 latency per kind, RSS after the warm-up and
at the end, the growth in % and the peak.

Exit status 0 when every request and check passed, varnod ended in order on
SIGTERM, and varnod's RSS grew by less than 5 % after the warm-up. Runs
shorter than 120 s only report the growth and do not fail on it (too short
for the allocator to settle). Status 1 otherwise, 2 for bad usage.

Environment:
  BIN_DIR     directory with varnod, callod and tessel_interpreter
              (default build/bin of this source tree); builds nothing
  SOAK_KEEP=1 keep the temporary directory (it is always kept on failure)
  SOAK_ONLY   comma-separated traffic to run, to find which load makes memory
              grow: sensor, drive, cam0, config, userrole, program
              (default: all)
  TMPDIR      where the temporary directory is made (default /tmp)
EOF
}

case "${1:-}" in
  -h | --help)
    usage
    exit 0
    ;;
esac
if [ $# -gt 1 ] || ! [[ "${1:-600}" =~ ^[0-9]+$ ]] || [ "${1:-600}" -lt 5 ]; then
  usage >&2
  exit 2
fi
duration=${1:-600}

here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
bin=${BIN_DIR:-$top/build/bin}
for program in varnod callod tessel_interpreter; do
  if [ ! -x "$bin/$program" ]; then
    echo "soak: $bin/$program is missing; build it first or set BIN_DIR" >&2
    exit 1
  fi
done
bin=$(cd "$bin" && pwd)
if ! command -v python3 >/dev/null 2>&1; then
  echo "soak: python3 is missing (scripts/install-deps.sh installs it)" >&2
  exit 1
fi

umask 077
work=$(mktemp -d "${TMPDIR:-/tmp}/kestro-soak.XXXXXX")
callod_pid=""
varnod_pid=""
keep=${SOAK_KEEP:-0}

# Stops what is still running (by process id) and removes the directory
# unless it is to be kept. Run by the EXIT trap.
# shellcheck disable=SC2317
cleanup() {
  for pid in $varnod_pid $callod_pid; do
    if kill -0 "$pid" 2>/dev/null; then
      kill -TERM "$pid" 2>/dev/null || true
      for _ in $(seq 100); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
      done
      kill -KILL "$pid" 2>/dev/null || true
    fi
  done
  if [ "$keep" = 1 ]; then
    echo "soak: files and logs kept in $work"
  else
    rm -rf "$work"
  fi
}
trap cleanup EXIT
trap 'exit 1' INT TERM

# True when something accepts connections on 127.0.0.1:$1.
port_in_use() {
  (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

# Waits until port $2 accepts connections while process $1 runs.
wait_for_port() {
  for _ in $(seq 300); do
    port_in_use "$2" && return 0
    kill -0 "$1" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

read -r varnod_port callod_port < <(python3 "$here/soak.py" free-ports 2)
operator_password=$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')
admin_password=$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')

mkdir -p "$work/callod" "$work/varnod" "$work/programs" "$work/etc" "$work/fakes" "$work/units" "$work/www"

# Fakes for every command a setting names, so nothing on the machine is run.
cat >"$work/fakes/image-info.sh" <<'EOF'
#!/bin/sh
echo '{"image": "soak"}'
EOF
cat >"$work/fakes/silent.sh" <<'EOF'
#!/bin/sh
exit 0
EOF
chmod 700 "$work/fakes/image-info.sh" "$work/fakes/silent.sh"

# callod reads both files from its working directory. The drive timeout is
# long so that within the soak's checks only varnod's watchdog stops the drive.
cat >"$work/callod/callod.conf" <<EOF
[Network]
port=$callod_port
address=127.0.0.1

[Callod]
imageinfoscript=$work/fakes/image-info.sh

[Drive]
timeout=10000
EOF
cp "$work/callod/callod.conf" "$work/callod/callod_user.conf"

# Two annotated configuration files for /data/config.
cat >"$work/etc/drived.conf" <<'EOF'
# Drive daemon
#@restart command begin
#@name drived
#@cmd true

#@web selection slow medium fast
profile=medium

[motor]
#@web int
acceleration_ramp_ms=200
controller_period_ms=10
EOF
cat >"$work/etc/camera.conf" <<'EOF'
# Camera
[device]
#@web selection video0 video1
device=video0
#@web selection 320x240 640x480
resolution=640x480
#@web int
fps=15
EOF
config_files=2

# A short program that ends by itself and a long one that runs until stopped.
cat >"$work/programs/short.tsl" <<'EOF'
print short start
set n 0
repeat 3
  add n 1
  print short line $n
end
print short done
EOF
cat >"$work/programs/long.tsl" <<'EOF'
set ticks 0
repeat forever
  add ticks 1
  print tick $ticks
  wait 100
end
EOF

echo '<!DOCTYPE html><title>soak</title>' >"$work/www/index.html"

cat >"$work/varnod/varnod.conf" <<EOF
[Network]
kestro=127.0.0.1:$callod_port

[Login]
administrator=$admin_password
operator=$operator_password

[General]
configpath=$work/etc

[Tessel]
path=$bin/tessel_interpreter
programpath=$work/programs
globalVariableOutputInterval=200
outputMaxSize=20

[Scripts]
reloadconfig=$work/fakes/silent.sh
systemctl=$work/fakes/silent.sh
nmcli=$work/fakes/silent.sh

[Services]
unitpath=$work/units/
EOF

# Ends the run, keeping the directory, when a daemon does not come up.
expect_started() { # name pid port
  if ! wait_for_port "$2" "$3"; then
    echo "soak: $1 did not start; its output:" >&2
    cat "$work/$1/output.txt" >&2
    keep=1
    exit 1
  fi
}

(cd "$work/callod" && exec "$bin/callod" -v) >"$work/callod/output.txt" 2>&1 &
callod_pid=$!
expect_started callod "$callod_pid" "$callod_port"

(cd "$work/varnod" && exec "$bin/varnod" -v -conf="$work/varnod/varnod.conf" \
  -httpserver="127.0.0.1:$varnod_port" -resourcepath="$work/www") \
  >"$work/varnod/output.txt" 2>&1 &
varnod_pid=$!
expect_started varnod "$varnod_pid" "$varnod_port"

status=0
SOAK_OPERATOR_PASSWORD=$operator_password SOAK_ADMIN_PASSWORD=$admin_password \
  python3 "$here/soak.py" run --url "http://127.0.0.1:$varnod_port" --seconds "$duration" \
  --varnod-pid "$varnod_pid" --callod-pid "$callod_pid" \
  --short short.tsl --long long.tsl --config-files "$config_files" \
  --only "${SOAK_ONLY:-}" || status=$?

# varnod must still end in order after the load.
if kill -0 "$varnod_pid" 2>/dev/null; then
  kill -TERM "$varnod_pid"
  varnod_status=0
  wait "$varnod_pid" || varnod_status=$?
  varnod_pid=""
  if [ "$varnod_status" -ne 0 ]; then
    echo "soak: FAIL: varnod ended with status $varnod_status after SIGTERM"
    status=1
  fi
else
  echo "soak: FAIL: varnod is no longer running"
  status=1
fi
if ! kill -0 "$callod_pid" 2>/dev/null; then
  echo "soak: FAIL: callod is no longer running"
  status=1
fi

if [ "$status" -ne 0 ]; then
  keep=1
fi
exit "$status"
