#!/usr/bin/env bash
# What one GET /data/odometry costs each server in system calls and in heap
# allocations, counted rather than timed: varnod connected to callod, the bare
# Boost.Beast server (http_beast_bare_bench, built like varnod's edge) and
# the bare cpprestsdk listener (http_bare_bench), each with THREADS threads
# (default 1) and answering the same bytes.
#
#   - System calls: strace -f -c attached while RATE requests/s (default
#     1000) arrive for SECONDS (default 5) over 10 keep-alive connections,
#     minus an idle run of the same length (varnod's robot connection and
#     timers), divided by the requests answered.
#   - Allocations: the server started under heaptrack, once with the same
#     load and once idle for the same time; the difference of heaptrack's
#     "calls to allocation functions", divided by the requests answered.
#
#   varnod/http/bench/http_percall.sh          # programs from build/bin
#
# Build the targets varnod, callod, http_beast_bare_bench, http_bare_bench
# and http_rate_load first; needs strace and heaptrack. Only 127.0.0.1 is
# used; everything it starts is stopped at the end.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../../.." && pwd)
# shellcheck source=varnod/http/bench/benchlib.sh
source "$top/varnod/http/bench/benchlib.sh"
bin=$(cd "${BIN_DIR:-$top/build/bin}" && pwd)
threads=${THREADS:-1}
rate=${RATE:-1000}
seconds=${SECONDS_PER_RUN:-5}
for tool in strace heaptrack heaptrack_print curl; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed" >&2; exit 2; }
done
make_work
mkdir -p "$work/www" "$work/callod"
echo "<html></html>" >"$work/www/index.html"

callod_port=$(free_port)
printf "[Network]\nport=%s\naddress=127.0.0.1\n" "$callod_port" >"$work/callod/callod.conf"
(cd "$work/callod" && exec "$bin/callod" >"$work/callod/out.txt" 2>&1) &
pids+=("$!")
wait_port "$callod_port"
printf "[Network]\nkestro=127.0.0.1:%s\nhttpthreads=%s\n" "$callod_port" "$threads" >"$work/varnod.conf"

# start NAME [wrapper...]: starts a server, sets $port, $pid (the server's own)
# and $wrapper (the process started, the wrapper when there is one).
start() {
  local name=$1
  shift
  port=$(free_port)
  case $name in
    varnod) (cd "$work" && exec "$@" "$bin/varnod" -conf="$work/varnod.conf" -httpserver="127.0.0.1:$port" \
               -resourcepath="$work/www" >"$work/$name.out" 2>&1) & ;;
    beast) "$@" "$bin/http_beast_bare_bench" "http://127.0.0.1:$port" "$work/www/index.html" "$threads" \
               "$work/odometry.json" >"$work/$name.out" 2>&1 & ;;
    bare) "$@" "$bin/http_bare_bench" "http://127.0.0.1:$port" "$work/www/index.html" "$threads" \
               "$work/odometry.json" >"$work/$name.out" 2>&1 & ;;
  esac
  pid=$!
  wrapper=$pid
  pids+=("$pid")
  wait_port "$port"
  if [ "$name" = varnod ]; then
    # Until readings from callod have arrived (a sequence number above 0).
    until [ "$(curl -sf "http://127.0.0.1:$port/data/odometry" | tr -d ' \n' | sed 's/.*,\([0-9]*\)\]$/\1/')" \
            -gt 0 ] 2>/dev/null; do sleep 0.2; done
  fi
  # Under heaptrack the server is not the process started here.
  local exe=varnod own
  [ "$name" = beast ] && exe=http_beast_bare_bench
  [ "$name" = bare ] && exe=http_bare_bench
  own=$(pgrep -n -f "^$bin/$exe .*:$port" || true)
  [ -n "$own" ] && pid=$own
  return 0
}

load() { # port seconds -> answered requests (0 rate: idle)
  if [ "$2" = idle ]; then
    sleep "$seconds"
    echo 0
    return
  fi
  "$bin/http_rate_load" --target "127.0.0.1:$1" --seconds "$seconds" --max-lag-ms 1000 --stream o \
    --path /data/odometry --rate "$rate" --connections 10 | field answered | head -n 1
}

stop() { kill "$1" 2>/dev/null || true; wait "$1" 2>/dev/null || true; }

# The body the peers answer.
start varnod
curl -s -o "$work/odometry.json" "http://127.0.0.1:$port/data/odometry"
stop "$pid"

printf "%-8s %10s %10s   %s\n" server syscalls allocs "system calls per request (those above 0.05)"
for name in varnod beast bare; do
  # System calls.
  declare -A counts=()
  for kind in load idle; do
    start "$name"
    strace -f -c -o "$work/strace.$kind" -p "$pid" 2>/dev/null &
    tracer=$!
    sleep 1
    answered=$(load "$port" "$kind")
    [ "$kind" = load ] && requests=$answered
    kill -INT "$tracer"
    wait "$tracer" 2>/dev/null || true
    stop "$pid"
  done
  per_call=$(awk -v n="$requests" '
      FNR == 1 {file++}
      $1 ~ /^[0-9.]+$/ && NF >= 5 && $NF != "total" {name = $NF; calls = $4; if (file == 1) load[name] = calls; else idle[name] = calls}
      END {for (k in load) {d = (load[k] - idle[k]) / n; if (d > 0.05) printf "%s %.2f\n", k, d}}' \
      "$work/strace.load" "$work/strace.idle" | sort -k2 -gr)
  total=$(awk '{s += $2} END {printf "%.1f", s}' <<<"$per_call")
  # Allocations.
  declare -A allocs=()
  for kind in load idle; do
    start "$name" heaptrack -o "$work/heap.$kind"
    answered=$(load "$port" "$kind")
    [ "$kind" = load ] && heap_requests=$answered
    stop "$pid"
    wait "$wrapper" 2>/dev/null || true
    allocs[$kind]=$(heaptrack_print "$work"/heap."$kind"* 2>/dev/null | awk '/^calls to allocation functions:/ {print $5; exit}')
  done
  per_alloc=$(awk -v a="${allocs[load]:-0}" -v b="${allocs[idle]:-0}" -v n="$heap_requests" 'BEGIN {if (n > 0) printf "%.1f", (a - b) / n; else print "nan"}')
  rm -f "$work"/heap.*
  printf "%-8s %10s %10s   %s\n" "$name" "$total" "$per_alloc" "$(tr '\n' ' ' <<<"$per_call")"
done
