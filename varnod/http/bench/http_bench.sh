#!/usr/bin/env bash
# Measures varnod's HTTP throughput against a bare cpprestsdk listener that
# answers the same bytes from memory (http_bare_bench), in the same run:
# GET /data/userrole and a 10 kB static file at 1, 16 and 64 connections,
# requests per second and 99th percentile latency (wrk), and varnod's peak
# resident memory.
#
#   varnod/http/bench/http_bench.sh                 # programs from build/bin
#   BIN_DIR=build-x/bin THREADS="2 4 8 16" DURATION=5 varnod/http/bench/http_bench.sh
#
# THREADS lists the worker pool sizes to compare (Network/httpthreads for
# varnod, the same for the bare listener); DURATION is seconds per wrk run.
# With SLOW=1 (the default) a second table shows /data/userrole at 16
# connections while four clients keep requests busy that wait 0.5 s for a
# child process (GET /data/services with a service list script that sleeps),
# as service scripts and nmcli do on the robot.
# Only 127.0.0.1 is used; every run is bounded by DURATION.
set -euo pipefail

top=$(cd "$(dirname "$0")/../../.." && pwd)
# shellcheck source=varnod/http/bench/benchlib.sh
source "$top/varnod/http/bench/benchlib.sh"
bin=$(cd "${BIN_DIR:-$top/build/bin}" && pwd)
threads_list=${THREADS:-8}
duration=${DURATION:-5}
connections_list=${CONNECTIONS:-"1 16 64"}
slow=${SLOW:-1}

for program in "$bin/varnod" "$bin/http_bare_bench"; do
  [ -x "$program" ] || { echo "missing $program (build the targets varnod and http_bare_bench)" >&2; exit 2; }
done
command -v wrk >/dev/null || { echo "wrk is not installed (scripts/install-deps.sh)" >&2; exit 2; }

make_work

# One wrk run: prints "requests/s p99(ms)".
measure() {
  local url=$1 connections=$2 wrk_threads=2 out rps p99
  [ "$connections" -lt 2 ] && wrk_threads=1
  out=$(wrk -t"$wrk_threads" -c"$connections" -d"${duration}s" --latency "$url")
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {v=$2; if (v ~ /us$/) {sub(/us$/,"",v); v=v/1000} else if (v ~ /ms$/) {sub(/ms$/,"",v)} else if (v ~ /s$/) {sub(/s$/,"",v); v=v*1000}; printf "%.2f", v}' <<<"$out")
  echo "$rps $p99"
}

mkdir -p "$work/www"
head -c 10240 /dev/zero | tr '\0' 'x' >"$work/www/page.html"

printf "%-8s %-15s %5s %12s %9s %12s %9s %7s\n" threads path conns varnod_rps p99_ms bare_rps p99_ms ratio
for threads in $threads_list; do
  printf "[Network]\nhttpthreads=%s\n" "$threads" >"$work/varnod.conf"
  varnod_port=$(free_port)
  (cd "$work" && exec "$bin/varnod" -conf="$work/varnod.conf" -httpserver="127.0.0.1:$varnod_port" \
      -resourcepath="$work/www" >"$work/varnod.out" 2>&1) &
  varnod_pid=$!
  pids+=("$varnod_pid")
  bare_port=$(free_port)
  "$bin/http_bare_bench" "http://127.0.0.1:$bare_port" "$work/www/page.html" "$threads" >"$work/bare.out" 2>&1 &
  bare_pid=$!
  pids+=("$bare_pid")
  wait_port "$varnod_port"
  wait_port "$bare_port"

  for path in /data/userrole /page.html; do
    for connections in $connections_list; do
      read -r v_rps v_p99 < <(measure "http://127.0.0.1:$varnod_port$path" "$connections")
      read -r b_rps b_p99 < <(measure "http://127.0.0.1:$bare_port$path" "$connections")
      ratio=$(awk -v a="$v_rps" -v b="$b_rps" 'BEGIN {printf "%.0f%%", (b > 0) ? (100 * a / b) : 0}')
      printf "%-8s %-15s %5s %12s %9s %12s %9s %7s\n" "$threads" "$path" "$connections" \
        "$v_rps" "$v_p99" "$b_rps" "$b_p99" "$ratio"
    done
  done

  peak_kb=$(awk '/^VmHWM:/ {print $2}' "/proc/$varnod_pid/status")
  echo "threads=$threads varnod peak resident memory: $((peak_kb / 1024)) MB ($peak_kb kB)"
  kill "$varnod_pid" "$bare_pid"
  wait "$varnod_pid" || true
  wait "$bare_pid" || true
  pids=()
done

[ "$slow" = 1 ] || exit 0
printf '#!/bin/sh\nsleep 0.5\n' >"$work/slow.sh"
chmod +x "$work/slow.sh"
echo
echo "/data/userrole at 16 connections while 4 requests wait 0.5 s each on a child process:"
printf "%-8s %12s %9s %14s\n" threads varnod_rps p99_ms slow_requests
for threads in $threads_list; do
  printf "[Network]\nhttpthreads=%s\n[Scripts]\nlistservices=%s\n" "$threads" "$work/slow.sh" >"$work/varnod.conf"
  varnod_port=$(free_port)
  (cd "$work" && exec "$bin/varnod" -conf="$work/varnod.conf" -httpserver="127.0.0.1:$varnod_port" \
      -resourcepath="$work/www" >"$work/varnod.out" 2>&1) &
  varnod_pid=$!
  pids+=("$varnod_pid")
  wait_port "$varnod_port"
  : >"$work/slow.count"
  slow_pids=()
  for _ in 1 2 3 4; do
    (
      end=$((SECONDS + duration + 1))
      while [ "$SECONDS" -lt "$end" ]; do
        curl -s -o /dev/null --max-time 5 "http://127.0.0.1:$varnod_port/data/services" && echo >>"$work/slow.count"
      done
    ) &
    slow_pids+=("$!")
  done
  sleep 0.5
  read -r v_rps v_p99 < <(measure "http://127.0.0.1:$varnod_port/data/userrole" 16)
  wait "${slow_pids[@]}" || true
  printf "%-8s %12s %9s %14s\n" "$threads" "$v_rps" "$v_p99" "$(wc -l <"$work/slow.count")"
  kill "$varnod_pid"
  wait "$varnod_pid" || true
  pids=()
done
