#!/usr/bin/env bash
# Kills callod (the RPC server with the simulated robot) with SIGKILL and
# restarts it on the same port, once per period, for a set time, while one
# client drives the robot through varnod (operator, 10 commands a second) and
# two clients read its sensors. Both daemons run on 127.0.0.1 on free ports in
# a temporary directory.
#
# Per cycle it prints the time varnod took to serve values of the new callod,
# how long after the last drive command the robot stopped, and the requests
# made and failed in that cycle. It exits with 1 on any failure:
#   - a request without an HTTP answer, a status other than 200 or a body of
#     the wrong shape (varnod answers reads from its cache while the robot is
#     away, and drive commands with 200);
#   - no values of the new callod within the reconnect bound (the robot
#     library retries after 100 ms, doubling up to 2 s: 2 s plus the 100 ms
#     event pump, plus room for a loaded machine);
#   - the robot moving after a restart although no command was sent;
#   - the robot still moving later than varnod's drive watchdog (400-500 ms)
#     plus a margin after the last command (callod's own drive time-out is
#     set to 10 s so that the stop seen is varnod's).
#
# Usage: tests/faults/callod-restart.sh [-d seconds] [-p seconds] [-k]
#   -d  how long to run (default 300)
#   -p  period between kills (default 30; at least 10)
#   -k  keep the temporary directory (logs of both daemons)
# Environment: BUILD_DIR (default build/) holds bin/varnod and bin/callod.
set -euo pipefail

top=$(cd "$(dirname "$0")/../.." && pwd)
bin=${BUILD_DIR:-$top/build}/bin
duration=300
period=30
keep=0
while getopts "d:p:k" option; do
  case $option in
    d) duration=$OPTARG ;;
    p) period=$OPTARG ;;
    k) keep=1 ;;
    *) sed -n '/^# Usage/,/^# Environment/p' "$0" | sed 's/^# //' >&2; exit 2 ;;
  esac
done
if ! [[ $duration =~ ^[0-9]+$ && $period =~ ^[0-9]+$ ]] || [ "$period" -lt 10 ]; then
  echo "callod-restart: -d and -p take whole seconds, -p at least 10" >&2
  exit 2
fi
for program in varnod callod; do
  if [ ! -x "$bin/$program" ]; then
    echo "callod-restart: $bin/$program is missing; build it or set BUILD_DIR" >&2
    exit 2
  fi
done
command -v curl >/dev/null || { echo "callod-restart: curl is missing" >&2; exit 2; }

readonly reconnect_bound_ms=4000
readonly stop_bound_ms=1500
readonly drive_body='[0.2, 0, 0.5]'

work=$(mktemp -d "${TMPDIR:-/tmp}/callod-restart.XXXXXX")
mkdir -p "$work/callod" "$work/varnod/www" "$work/clients"
callod_pid=""
varnod_pid=""
client_pids=()

# Milliseconds on the wall clock; bash 5 needs no process for it.
now_ms() {
  if [ -n "${EPOCHREALTIME:-}" ]; then
    local us=${EPOCHREALTIME/[.,]/}
    echo $((us / 1000))
  else
    echo $(($(date +%s%N) / 1000000))
  fi
}

port_in_use() {
  (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

# A port between 20000 and 59999 that nothing listens on.
free_port() {
  local port
  while :; do
    port=$((20000 + (RANDOM * 32768 + RANDOM) % 40000))
    if ! port_in_use "$port" && [ "$port" != "${callod_port:-}" ]; then
      echo "$port"
      return
    fi
  done
}

wait_for_port() { # port timeout-ms
  local deadline=$(($(now_ms) + $2))
  until port_in_use "$1"; do
    [ "$(now_ms)" -lt "$deadline" ] || return 1
    sleep 0.02
  done
}

cleanup() {
  touch "$work/clients/stop"
  for pid in "${client_pids[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  for pid in $varnod_pid $callod_pid; do
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  if [ "$keep" = 1 ]; then
    echo "callod-restart: logs kept in $work"
  else
    rm -rf "$work"
  fi
}
trap cleanup EXIT

failures=0
fail() {
  echo "FAIL: $*"
  echo "$(date +%T.%N) $*" >>"$work/failures.txt"
  failures=$((failures + 1))
}

callod_port=$(free_port)
varnod_port=$(free_port)
base="http://127.0.0.1:$varnod_port"

cat >"$work/callod/callod.conf" <<EOF
[Network]
address=127.0.0.1
port=$callod_port

[Drive]
timeout=10000
EOF
cat >"$work/varnod/varnod.conf" <<EOF
[Network]
kestro=127.0.0.1:$callod_port

[Login]
administrator=restart-admin
operator=restart-operator
EOF

start_callod() {
  (cd "$work/callod" && exec "$bin/callod" -v >>stdout.txt 2>>stderr.txt </dev/null) &
  callod_pid=$!
  wait_for_port "$callod_port" 30000
}

# Checks one reply: status 200 and the shape of the path's body. Prints
# nothing when right, else what is wrong.
check_reply() { # path status body-file
  local fields expected=9
  if [ "$2" != 200 ]; then
    echo "$1: status $2 $(head -c 200 "$3" 2>/dev/null)"
    return
  fi
  case $1 in
    /data/omnidrive*)
      [ ! -s "$3" ] || echo "$1: unexpected body $(head -c 200 "$3")" ;;
    /data/odometry | /data/distancesensorarray)
      [ "$1" != /data/odometry ] || expected=7
      fields=$(tr -d ' \n[]' <"$3" | awk -F, '{ n = 0; for (i = 1; i <= NF; i++) if ($i ~ /^-?[0-9.e+-]+$/) n++; print n }')
      [ "$fields" = "$expected" ] || echo "$1: unexpected body $(head -c 200 "$3")" ;;
    /data/bumper)
      grep -Eq '"value": (true|false)' "$3" || echo "$1: unexpected body $(head -c 200 "$3")" ;;
    /data/powermanagement)
      grep -q '"voltage":' "$3" || echo "$1: unexpected body $(head -c 200 "$3")" ;;
  esac
}

# One request; appends "." or "F" to the client's tally and the reason of a
# failure to failures.txt.
request() { # client method path [body]
  local out="$work/clients/$1.body" status problem
  if [ "$2" = PUT ]; then
    status=$(curl -s -o "$out" -w '%{http_code}' --max-time 10 -X PUT --data-binary "$4" "$base$3") || true
  else
    status=$(curl -s -o "$out" -w '%{http_code}' --max-time 10 "$base$3") || true
  fi
  problem=$(check_reply "$3" "$status" "$out")
  if [ -z "$problem" ]; then
    printf . >>"$work/clients/$1.tally"
  else
    printf F >>"$work/clients/$1.tally"
    echo "$(date +%T.%N) $1: $problem" >>"$work/failures.txt"
  fi
}

# The driver sends while clients/drive.on exists; when it does not, it
# notes in clients/drive.idle that no command is in flight.
driver() {
  while [ ! -e "$work/clients/stop" ]; do
    if [ -e "$work/clients/drive.on" ]; then
      request driver PUT "/data/omnidrive?sid=driver" "$drive_body"
    else
      touch "$work/clients/drive.idle"
    fi
    sleep 0.1
  done
}

reader() { # name path...
  local name=$1
  shift
  while [ ! -e "$work/clients/stop" ]; do
    for path in "$@"; do
      request "$name" GET "$path"
      sleep 0.05
    done
  done
}

drive_on() {
  touch "$work/clients/drive.on"
}

# Stops the driver and waits until its last command has been answered.
drive_off() {
  rm -f "$work/clients/drive.on" "$work/clients/drive.idle"
  until [ -e "$work/clients/drive.idle" ]; do sleep 0.02; done
}

# Reads /data/odometry as this script's own client; sets odo_pose (x,y,phi
# as sent), odo_omega and odo_seq.
odometry() {
  local fields
  request script GET /data/odometry
  fields=$(<"$work/clients/script.body")
  fields=${fields//[][ $'\n']/}
  IFS=, read -r odo_x odo_y odo_phi _ _ odo_omega odo_seq <<<"$fields" || true
  odo_pose="$odo_x,$odo_y,$odo_phi"
}

wait_until_moving() {
  local deadline=$(($(now_ms) + 5000))
  while :; do
    odometry
    awk -v w="${odo_omega:-0}" 'BEGIN { exit !(w > 0.4) }' && return 0
    [ "$(now_ms)" -lt "$deadline" ] || return 1
    sleep 0.02
  done
}

# Milliseconds from the given time until the pose stopped changing for good
# (unchanged for 600 ms of readings), giving up 5 s after it.
stop_delay() { # last-command-ms
  local previous last_change
  odometry
  previous=$odo_pose
  last_change=$(now_ms)
  while [ $(($(now_ms) - last_change)) -lt 600 ] && [ $(($(now_ms) - $1)) -lt 5000 ]; do
    sleep 0.02
    odometry
    if [ "$odo_pose" != "$previous" ]; then
      last_change=$(now_ms)
    fi
    previous=$odo_pose
  done
  echo $((last_change - $1))
}

log_count() { # text
  grep -cF -- "$1" "$work/varnod/varnod_log.txt" 2>/dev/null || true
}

wait_for_log_count() { # text count timeout-ms
  local deadline=$(($(now_ms) + $3))
  until [ "$(log_count "$1")" -ge "$2" ]; do
    [ "$(now_ms)" -lt "$deadline" ] || return 1
    sleep 0.05
  done
}

tally() { # total|failed
  local all
  all=$(cat "$work"/clients/*.tally 2>/dev/null || true)
  if [ "$1" = total ]; then
    printf %s "$all" | wc -c
  else
    printf %s "$all" | tr -cd F | wc -c
  fi
}

if ! start_callod; then
  echo "callod-restart: callod does not listen on $callod_port; its output:" >&2
  tail -n 20 "$work/callod/stdout.txt" "$work/callod/stderr.txt" >&2 || true
  exit 1
fi
(cd "$work/varnod" && exec "$bin/varnod" -conf="$work/varnod/varnod.conf" \
  -httpserver="127.0.0.1:$varnod_port" -resourcepath="$work/varnod/www" -v \
  >stdout.txt 2>stderr.txt </dev/null) &
varnod_pid=$!
if ! wait_for_port "$varnod_port" 30000; then
  echo "callod-restart: varnod does not listen on $varnod_port; its output:" >&2
  tail -n 20 "$work/varnod/stdout.txt" "$work/varnod/stderr.txt" >&2 || true
  exit 1
fi
wait_for_log_count "| Connected" 1 10000 || { echo "callod-restart: varnod does not connect to callod" >&2; exit 1; }
login=$(curl -s --max-time 10 -X PUT --data-binary '{"role":"operator","password":"restart-operator"}' \
  "$base/data/login?sid=driver")
if ! grep -q '"success": true' <<<"$login"; then
  echo "callod-restart: operator login failed: $login" >&2
  exit 1
fi

echo "callod-restart: callod on $callod_port, varnod on $varnod_port, ${duration} s, a kill every ${period} s"
drive_on
driver &
client_pids+=($!)
reader odometry /data/odometry &
client_pids+=($!)
reader sensors /data/bumper /data/powermanagement /data/distancesensorarray &
client_pids+=($!)

wait_until_moving || fail "the robot does not move before the first restart"
start_ms=$(now_ms)
end_ms=$((start_ms + duration * 1000))
callod_up=$start_ms
cycle=0
while [ $((callod_up + period * 1000)) -le "$end_ms" ]; do
  cycle=$((cycle + 1))
  total_before=$(tally total)
  failed_before=$(tally failed)
  failures_before=$failures

  # Killed in full drive; commands and reads go on during the outage.
  pause_ms=$((callod_up + period * 1000 - $(now_ms)))
  [ "$pause_ms" -le 0 ] || sleep "$(awk -v ms="$pause_ms" 'BEGIN { printf "%.3f", ms / 1000 }')"
  kill -KILL "$callod_pid"
  wait "$callod_pid" 2>/dev/null || true
  wait_for_log_count "| Disconnected" "$cycle" 5000 || fail "cycle $cycle: varnod did not notice the kill"
  sleep 0.3
  drive_off
  odometry
  frozen_seq=$odo_seq

  if ! start_callod; then
    fail "cycle $cycle: callod does not listen again on $callod_port"
    break
  fi
  callod_up=$(now_ms)
  reconnect_ms=""
  while [ $(($(now_ms) - callod_up)) -lt 15000 ]; do
    odometry
    if [ -n "$odo_seq" ] && [ "$odo_seq" != "$frozen_seq" ]; then
      reconnect_ms=$(($(now_ms) - callod_up))
      break
    fi
    sleep 0.02
  done
  if [ -z "$reconnect_ms" ]; then
    fail "cycle $cycle: no values from the new callod within 15 s"
    break
  fi
  [ "$reconnect_ms" -le "$reconnect_bound_ms" ] || fail "cycle $cycle: reconnect took $reconnect_ms ms"

  # Nothing is commanded: the new robot stays where it is.
  fresh_pose=$odo_pose
  fresh_seq=$odo_seq
  sleep 0.7
  odometry
  [ "$odo_pose" = "$fresh_pose" ] || fail "cycle $cycle: moved without a command after the restart ($fresh_pose -> $odo_pose)"
  [ "$odo_seq" -gt "$fresh_seq" ] || fail "cycle $cycle: the values stopped coming"

  # Driving works again, and the watchdog stops it when commands stop.
  # The last command comes from here, so that the polling starts right after
  # it, long before the watchdog can act.
  drive_on
  wait_until_moving || fail "cycle $cycle: the robot does not move after the restart"
  sleep 0.3
  drive_off
  request script PUT "/data/omnidrive?sid=driver" "$drive_body"
  last_command=$(now_ms)
  stopped_ms=$(stop_delay "$last_command")
  [ "$stopped_ms" -le "$stop_bound_ms" ] || fail "cycle $cycle: still moving $stopped_ms ms after the last command"
  drive_on

  requests=$(($(tally total) - total_before))
  failed=$(($(tally failed) - failed_before))
  [ "$failed" -eq 0 ] || fail "cycle $cycle: $failed requests failed"
  status=ok
  [ "$failures" -eq "$failures_before" ] || status=FAILED
  echo "cycle $cycle: reconnect $reconnect_ms ms, stopped $stopped_ms ms after the last command," \
    "requests $requests, failed $failed, $status"
done

touch "$work/clients/stop"
for pid in "${client_pids[@]}"; do
  wait "$pid" || true
done
client_pids=()
kill -TERM "$varnod_pid"
varnod_status=0
wait "$varnod_pid" || varnod_status=$?
varnod_pid=""
[ "$varnod_status" = 0 ] || fail "varnod ended with status $varnod_status"

echo "callod-restart: $cycle cycles, $(tally total) requests, $(tally failed) failed, $failures failures"
if [ "$cycle" -eq 0 ]; then
  echo "callod-restart: no cycle ran; -d must be at least -p" >&2
  exit 1
fi
if [ "$failures" -ne 0 ]; then
  [ ! -s "$work/failures.txt" ] || head -20 "$work/failures.txt"
  exit 1
fi
