#!/usr/bin/env bash
# What varnod's HTTP serving costs next to two peers that answer the same
# bytes, measured side by side in one run:
#
#   - varnod, connected to callod (the simulated robot), so /data/odometry
#     carries live readings and drive commands reach a drive;
#   - http_beast_bare_bench, a bare Boost.Beast server built the way varnod's
#     HTTP edge is, with the same thread count ("beast");
#   - http_bare_bench, a bare cpprestsdk listener with the same thread count
#     ("bare"), the listener varnod's edge used before;
#   - node_http_server.js, node's own http module, single-threaded.
#
# varnod's /data/odometry body is captured once and given to both peers.
#
#   1. CPU per request: RATE requests/s (default 1000) of GET /data/odometry
#      over RATE_CONNECTIONS keep-alive connections for DURATION seconds,
#      from http_rate_load, against each server in turn, ROUNDS times with
#      the order rotated each round. The server's utime+stime from
#      /proc/PID/stat over the run, divided by the answered requests.
#   2. Flat out: wrk with FLAT_CONNECTIONS connections for FLAT_DURATION
#      seconds against each server in turn, ROUNDS times: requests/s and p99.
#   3. Slow scripts (SLOW=1): a varnod whose systemctl and service state
#      script sleep SLOW_SCRIPT_SECONDS; SLOW_CLIENTS clients each keep a GET
#      /data/servicestatus/ssh outstanding all the time while a drive client
#      sends PUT /data/omnidrive [0.05, 0, 0] DRIVE_RATE times a second and
#      /data/odometry is read ODOMETRY_RATE times a second, for SLOW_DURATION
#      seconds: p99 of the drive commands and of the reads, each taken from
#      the moment the request was due, so a request that waits for its
#      connection counts that wait (the drive client has one connection,
#      the reads two, as a browser tab would).
#   4. Streams against polling (STREAMS=1, the default): part 1 of
#      stream_bench.sh, varnod's CPU with ten Robot pages streaming their
#      readings against ten polling them (a new varnod and callod of its own).
#
# Every figure is printed with the goal it is held against and whether it is
# met; a ratio is taken between medians of the same run. A run that measured
# nothing (no answers, failed requests, a server that died, an unreadable CPU
# figure, a load generator that fell behind its schedule) says so and the
# script exits with 1. Goals not met only show as "NOT MET" (exit 0), unless
# STRICT=1, which makes them exit with 2.
#
#   varnod/http/bench/http_cpu_bench.sh                  # programs from build/bin
#   THREADS="2 8" varnod/http/bench/http_cpu_bench.sh    # compare pool sizes
#   BIN_DIR=build-x/bin DURATION=20 ROUNDS=5 varnod/http/bench/http_cpu_bench.sh
#
# THREADS lists the worker pool sizes to measure, one full set of figures
# each (Network/httpthreads for varnod and the bare servers' pools); the
# default, "default", leaves Network/httpthreads out of varnod's settings
# (varnod's own default: 1 on two cores or fewer, else one per core) and
# gives the bare servers as many threads. The flat-out goals are held
# against the bare Beast server. MAX_LAG_MS (default 2) is the 99th percentile of the load
# generator's own lag behind its schedule above which a run counts as failed.
# Only 127.0.0.1 is used; every run is bounded in time; the servers are
# stopped at the end.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../../.." && pwd)
# shellcheck source=varnod/http/bench/benchlib.sh
source "$top/varnod/http/bench/benchlib.sh"
bin=$(cd "${BIN_DIR:-$top/build/bin}" && pwd)
cores=$(nproc)
threads_list=${THREADS:-default}
streams=${STREAMS:-1}
rate=${RATE:-1000}
rate_connections=${RATE_CONNECTIONS:-10}
duration=${DURATION:-8}
rounds=${ROUNDS:-3}
flat_connections=${FLAT_CONNECTIONS:-16}
flat_duration=${FLAT_DURATION:-5}
slow=${SLOW:-1}
slow_duration=${SLOW_DURATION:-15}
slow_clients=${SLOW_CLIENTS:-8}
slow_script_seconds=${SLOW_SCRIPT_SECONDS:-0.45}
drive_rate=${DRIVE_RATE:-20}
odometry_rate=${ODOMETRY_RATE:-100}
max_lag_ms=${MAX_LAG_MS:-2}
strict=${STRICT:-0}

# Goals.
goal_cpu_to_node=1.00       # varnod CPU/request <= node's
goal_cpu_to_bare=1.15       # varnod CPU/request <= 1.15 x the bare listener's
goal_rps_to_bare=0.90       # varnod requests/s flat out >= 0.9 x the bare listener's
goal_p99_to_bare=1.50       # varnod p99 flat out <= 1.5 x the bare listener's
goal_slow_p99_ms=10         # drive and odometry p99 with slow scripts < 10 ms

for program in "$bin/varnod" "$bin/callod" "$bin/http_bare_bench" "$bin/http_beast_bare_bench" "$bin/http_rate_load"; do
  [ -x "$program" ] || { echo "missing $program (build the targets varnod, callod, http_bare_bench, http_beast_bare_bench, http_rate_load and stream_load)" >&2; exit 2; }
done
for tool in node wrk curl; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed (scripts/install-deps.sh)" >&2; exit 2; }
done

make_work

load() { "${load_priority[@]}" "$bin/http_rate_load" "$@"; }

start_varnod() { # conf port -> pid in $varnod_pid
  (cd "$work" && exec "$bin/varnod" -conf="$1" -httpserver="127.0.0.1:$2" \
      -resourcepath="$work/www" >>"$work/varnod.out" 2>&1) &
  varnod_pid=$!
  pids+=("$varnod_pid")
  wait_port "$2"
}

# The sequence number of varnod's odometry (the array's last element) once
# callod has delivered readings; the body is left in $1.
wait_readings() { # file port
  for _ in $(seq 1 100); do
    if curl -sf -o "$1" "http://127.0.0.1:$2/data/odometry" \
        && [ "$(tr -d ' \n' <"$1" | sed 's/.*,\([0-9]*\)\]$/\1/')" != 0 ]; then
      return 0
    fi
    sleep 0.1
  done
  return 1
}

odometry_x() { curl -s "http://127.0.0.1:$1/data/odometry" | tr -d ' \n[' | cut -d, -f1; }

mkdir -p "$work/www" "$work/callod"
echo "<html></html>" >"$work/www/index.html"

# The simulated robot.
callod_port=$(free_port)
printf "[Network]\nport=%s\naddress=127.0.0.1\n" "$callod_port" >"$work/callod/callod.conf"
(cd "$work/callod" && exec "$bin/callod" >"$work/callod/out.txt" 2>&1) &
callod_pid=$!
pids+=("$callod_pid")
wait_port "$callod_port"

echo "http_cpu_bench: $(date '+%F %T'), $cores cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo "rate $rate/s over $rate_connections connections, $rounds rounds of ${duration} s; flat out $flat_connections connections, ${flat_duration} s; node $(node --version)"
echo "load generator priority: ${load_priority[*]:-normal}; it counts as fallen behind when its lag p99 exceeds $max_lag_ms ms"

for threads in $threads_list; do
  if [ "$threads" = default ]; then
    threads_setting=""
    bare_threads=$cores
    [ "$cores" -le 2 ] && bare_threads=1
    label="varnod's default pool"
  else
    threads_setting="httpthreads=$threads"
    bare_threads=$threads
    label="$threads HTTP threads"
  fi
  echo
  echo "=== $label (bare servers: $bare_threads threads) ==="

  printf "[Network]\nkestro=127.0.0.1:%s\n%s\n" "$callod_port" "$threads_setting" >"$work/varnod.conf"
  varnod_port=$(free_port)
  start_varnod "$work/varnod.conf" "$varnod_port"
  # Move the robot a little first, so that the captured body holds a position
  # rather than zeros; the drive's watchdog has stopped it again when the
  # body is taken, so varnod's body keeps this length during the run.
  wait_readings "$work/odometry.json" "$varnod_port" || true
  curl -s -o /dev/null -X PUT --data "[0.2, 0.1, 0.3]" "http://127.0.0.1:$varnod_port/data/omnidrive" || true
  sleep 1
  if ! wait_readings "$work/odometry.json" "$varnod_port"; then
    problem "$label: varnod's /data/odometry carries no readings from callod"
    kill "$varnod_pid"
    continue
  fi
  bare_port=$(free_port)
  "$bin/http_bare_bench" "http://127.0.0.1:$bare_port" "$work/www/index.html" "$bare_threads" \
      "$work/odometry.json" >"$work/bare.out" 2>&1 &
  bare_pid=$!
  pids+=("$bare_pid")
  beast_port=$(free_port)
  "$bin/http_beast_bare_bench" "http://127.0.0.1:$beast_port" "$work/www/index.html" "$bare_threads" \
      "$work/odometry.json" >"$work/beast.out" 2>&1 &
  beast_pid=$!
  pids+=("$beast_pid")
  node_port=$(free_port)
  node "$here/node_http_server.js" "$node_port" "$work/odometry.json" >"$work/node.out" 2>&1 &
  node_pid=$!
  pids+=("$node_pid")
  wait_port "$bare_port"
  wait_port "$beast_port"
  wait_port "$node_port"
  echo "odometry body: $(wc -c <"$work/odometry.json") bytes: $(tr -d ' \n' <"$work/odometry.json")"
  for peer in "beast:$beast_port" "bare:$bare_port" "node:$node_port"; do
    curl -s -o "$work/check.json" "http://127.0.0.1:${peer#*:}/data/odometry"
    cmp -s "$work/check.json" "$work/odometry.json" || problem "$label: ${peer%%:*} does not answer varnod's bytes"
  done

  declare -A port_of=([varnod]=$varnod_port [beast]=$beast_port [bare]=$bare_port [node]=$node_port)
  declare -A pid_of=([varnod]=$varnod_pid [beast]=$beast_pid [bare]=$bare_pid [node]=$node_pid)
  servers=(varnod beast bare node)
  count=${#servers[@]}

  # varnod's own background work (robot connection, timers), for reading
  # the CPU figures: it is part of varnod's CPU per request below.
  idle_before=$(cpu_ms "$varnod_pid")
  sleep 3
  idle_ms_per_s=$(awk -v a="$idle_before" -v b="$(cpu_ms "$varnod_pid")" 'BEGIN {printf "%.1f", (b - a) / 3}')

  # Warm-up, not counted.
  for server in "${servers[@]}"; do
    out=$(load --target "127.0.0.1:${port_of[$server]}" --seconds 1 --max-lag-ms 1000 \
        --stream warmup --path /data/odometry --rate "$rate" --connections "$rate_connections") || true
    check_load "$label warm-up $server" "$out" 1000
  done

  echo
  echo "-- $rate requests/s of GET /data/odometry, CPU per request --"
  declare -A cpu=([varnod]="" [beast]="" [bare]="" [node]="")
  declare -A ratep99=([varnod]="" [beast]="" [bare]="" [node]="")
  for round in $(seq 1 "$rounds"); do
    for k in $(seq 0 $((count - 1))); do
      server=${servers[$(((round - 1 + k) % count))]}
      out=$(load --target "127.0.0.1:${port_of[$server]}" --seconds "$duration" --pid "${pid_of[$server]}" \
          --max-lag-ms "$max_lag_ms" --stream odometry --path /data/odometry --rate "$rate" \
          --connections "$rate_connections") || true
      check_load "$label round $round $server" "$out"
      check_alive "$label" "$server" "${pid_of[$server]}" "$work/$server.out"
      stream=$(grep '^stream=' <<<"$out" || true)
      us=$(grep '^cpu ' <<<"$out" | field us_per_request || true)
      awk -v u="${us:--1}" 'BEGIN {exit !(u > 0)}' || problem "$label round $round $server: no CPU figure (${us:-missing})"
      answered_rate=$(field answered_per_s <<<"$stream")
      awk -v a="${answered_rate:-0}" -v r="$rate" 'BEGIN {exit !(a < 0.98 * r)}' \
        && problem "$label round $round $server: answered only ${answered_rate:-0} requests/s of $rate"
      cpu[$server]+=" $us"
      ratep99[$server]+=" $(field p99_ms <<<"$stream")"
      printf "  round %s %-7s %7s answered/s  %8s us CPU/request  p99 %7s ms  generator lag p99 %s ms, own CPU %s ms\n" \
        "$round" "$server" "$answered_rate" "$us" "$(field p99_ms <<<"$stream")" \
        "$(field lag_p99_ms <<<"$stream")" "$(grep '^cpu ' <<<"$out" | field generator_cpu_ms)"
    done
  done
  echo
  printf "  %-22s %14s %18s %12s\n" server "us CPU/request" "(min-max)" "p99 ms"
  declare -A cpu_median
  for server in "${servers[@]}"; do
    cpu_median[$server]=$(median <<<"${cpu[$server]}")
    printf "  %-22s %14s %18s %12s\n" "$server" "${cpu_median[$server]}" "($(range <<<"${cpu[$server]}"))" \
      "$(median <<<"${ratep99[$server]}")"
  done
  echo "  varnod idle (robot connection, timers): $idle_ms_per_s ms CPU per second, $(awk -v i="$idle_ms_per_s" -v r="$rate" 'BEGIN {printf "%.1f", 1000 * i / r}') us of each request's figure"
  r=$(ratio "${cpu_median[varnod]}" "${cpu_median[node]}")
  judge "$r" "<=" "$goal_cpu_to_node"
  echo "  varnod / node CPU per request:          $r   goal <= $goal_cpu_to_node   $judged"
  r=$(ratio "${cpu_median[varnod]}" "${cpu_median[beast]}")
  judge "$r" "<=" "$goal_cpu_to_bare"
  echo "  varnod / bare Beast CPU per request:    $r   goal <= $goal_cpu_to_bare   $judged"
  echo "  (varnod / bare cpprestsdk: $(ratio "${cpu_median[varnod]}" "${cpu_median[bare]}"); bare Beast / node: $(ratio "${cpu_median[beast]}" "${cpu_median[node]}"); bare cpprestsdk / node: $(ratio "${cpu_median[bare]}" "${cpu_median[node]}"))"

  echo
  echo "-- flat out, $flat_connections connections (wrk), GET /data/odometry --"
  declare -A rps=([varnod]="" [beast]="" [bare]="" [node]="")
  declare -A p99=([varnod]="" [beast]="" [bare]="" [node]="")
  for round in $(seq 1 "$rounds"); do
    for k in $(seq 0 $((count - 1))); do
      server=${servers[$(((round - 1 + k) % count))]}
      out=$(wrk -t2 -c"$flat_connections" -d"${flat_duration}s" --latency \
          "http://127.0.0.1:${port_of[$server]}/data/odometry" 2>&1) || true
      check_alive "$label flat out" "$server" "${pid_of[$server]}" "$work/$server.out"
      v_rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
      v_p99=$(awk '$1 == "99%" {v=$2; if (v ~ /us$/) {sub(/us$/,"",v); v=v/1000} else if (v ~ /ms$/) {sub(/ms$/,"",v)} else if (v ~ /s$/) {sub(/s$/,"",v); v=v*1000}; printf "%.3f", v}' <<<"$out")
      if grep -qE '^ *(Non-2xx|Socket errors)' <<<"$out"; then
        problem "$label round $round $server flat out: $(grep -E '^ *(Non-2xx|Socket errors)' <<<"$out" | tr -s ' ' | tr '\n' ' ')"
      fi
      awk -v v="${v_rps:-0}" 'BEGIN {exit !(v > 0)}' || problem "$label round $round $server flat out: no requests/s figure"
      rps[$server]+=" ${v_rps:-}"
      p99[$server]+=" ${v_p99:-}"
      printf "  round %s %-7s %10s requests/s  p99 %7s ms\n" "$round" "$server" "${v_rps:-?}" "${v_p99:-?}"
    done
  done
  echo
  printf "  %-22s %12s %20s %10s\n" server "requests/s" "(min-max)" "p99 ms"
  declare -A rps_median p99_median
  for server in "${servers[@]}"; do
    rps_median[$server]=$(median <<<"${rps[$server]}")
    p99_median[$server]=$(median <<<"${p99[$server]}")
    printf "  %-22s %12s %20s %10s\n" "$server" "${rps_median[$server]}" "($(range <<<"${rps[$server]}"))" "${p99_median[$server]}"
  done
  r=$(ratio "${rps_median[varnod]}" "${rps_median[beast]}")
  judge "$r" ">=" "$goal_rps_to_bare"
  echo "  varnod / bare Beast requests/s:         $r   goal >= $goal_rps_to_bare   $judged"
  r=$(ratio "${p99_median[varnod]}" "${p99_median[beast]}")
  judge "$r" "<=" "$goal_p99_to_bare"
  echo "  varnod / bare Beast p99:                $r   goal <= $goal_p99_to_bare   $judged"
  echo "  (varnod / bare cpprestsdk requests/s: $(ratio "${rps_median[varnod]}" "${rps_median[bare]}"), p99: $(ratio "${p99_median[varnod]}" "${p99_median[bare]}"))"
  echo "  (varnod / node requests/s: $(ratio "${rps_median[varnod]}" "${rps_median[node]}"), p99: $(ratio "${p99_median[varnod]}" "${p99_median[node]}"))"

  kill "$varnod_pid" "$beast_pid" "$bare_pid" "$node_pid"
  wait "$varnod_pid" "$beast_pid" "$bare_pid" "$node_pid" 2>/dev/null || true
  pids=("$callod_pid")

  [ "$slow" = 1 ] || continue
  echo
  echo "-- $slow_clients clients each keep a /data/servicestatus/ssh request outstanding (script sleeps ${slow_script_seconds} s), ${slow_duration} s --"
  echo "   (latency from each request's due moment; the drive client uses 1 connection, the reads 2)"
  # Stands in for systemctl ("status NAME") and the service state script.
  cat >"$work/slow.sh" <<EOF
#!/bin/sh
sleep $slow_script_seconds
if [ "\$1" = status ]; then
  echo "\$2.service - stand-in of the benchmark"
  echo "   Active: active (running)"
else
  echo "ssh.service loaded active running stand-in"
fi
EOF
  chmod +x "$work/slow.sh"
  printf "[Network]\nkestro=127.0.0.1:%s\n%s\n[Scripts]\nsystemctl=%s\nservicestate=%s\n" \
    "$callod_port" "$threads_setting" "$work/slow.sh" "$work/slow.sh" >"$work/varnod-slow.conf"
  varnod_port=$(free_port)
  start_varnod "$work/varnod-slow.conf" "$varnod_port"
  wait_readings "$work/odometry-slow.json" "$varnod_port" || problem "$label slow scripts: no readings from callod"
  x_before=$(odometry_x "$varnod_port")
  out=$(load --target "127.0.0.1:$varnod_port" --seconds "$slow_duration" --drain-seconds 10 \
      --max-lag-ms "$max_lag_ms" \
      --stream servicestatus --path /data/servicestatus/ssh --rate 0 --connections "$slow_clients" \
      --stream drive --method PUT --path /data/omnidrive --body "[0.05, 0, 0]" --rate "$drive_rate" --connections 1 \
      --stream odometry --path /data/odometry --rate "$odometry_rate" --connections 2) || true
  check_load "$label slow scripts" "$out"
  check_alive "$label slow scripts" varnod "$varnod_pid" "$work/varnod.out"
  x_after=$(odometry_x "$varnod_port")
  status_line=$(grep '^stream=servicestatus' <<<"$out" || true)
  status_p50=$(field p50_ms <<<"$status_line")
  echo "  servicestatus: $(field answered <<<"$status_line") answered ($(field answered_per_s <<<"$status_line")/s), p50 ${status_p50:-?} ms, max $(field max_ms <<<"$status_line") ms"
  awk -v p="${status_p50:-0}" -v s="$slow_script_seconds" 'BEGIN {exit !(p >= 900 * s)}' \
    || problem "$label slow scripts: the status requests did not wait for the slow script (p50 ${status_p50:-?} ms)"
  for name in drive odometry; do
    line=$(grep "^stream=$name" <<<"$out" || true)
    v=$(field p99_ms <<<"$line")
    unanswered=$(field unanswered <<<"$line")
    [ "${unanswered:-0}" -eq 0 ] || v=nan # some never came back: the p99 is unknown and above the goal
    what="PUT /data/omnidrive at $drive_rate/s"
    [ "$name" = odometry ] && what="GET /data/odometry at $odometry_rate/s"
    judge "$v" "<" "$goal_slow_p99_ms"
    printf "  %-32s p99 %9s ms  goal < %s ms   %s\n" "$what" "$v" "$goal_slow_p99_ms" "$judged"
    printf "  %-32s (p50 %s ms, max %s ms, %s unanswered; p99 from the send %s ms)\n" "" \
      "$(field p50_ms <<<"$line")" "$(field max_ms <<<"$line")" "${unanswered:-?}" "$(field send_p99_ms <<<"$line")"
  done
  echo "  drive reached the simulated robot: odometry x went from $x_before to $x_after"
  awk -v a="${x_before:-0}" -v b="${x_after:-0}" 'BEGIN {d = b - a; exit !(d > 0.01 || d < -0.01)}' \
    || problem "$label slow scripts: the drive commands did not move the simulated robot"
  kill "$varnod_pid"
  wait "$varnod_pid" 2>/dev/null || true
  pids=("$callod_pid")
done

check_alive "end" callod "$callod_pid" "$work/callod/out.txt"

if [ "$streams" = 1 ]; then
  echo
  echo "-- streams against polling: part 1 of stream_bench.sh --"
  stream_status=0
  out=$(BIN_DIR="$bin" PARTS=1 ROUNDS="$rounds" MAX_LAG_MS="$max_lag_ms" "$here/stream_bench.sh" 2>&1) || stream_status=$?
  grep -E '^  (round|polling|streaming|varnod CPU)|^varnod idle' <<<"$out" | sed 's/^/  /'
  r=$(grep 'varnod CPU streaming / polling' <<<"$out" | awk '{print $6}')
  judge "${r:-nan}" "<=" 0.25
  echo "  ten stream viewers / ten pollers, varnod CPU: ${r:-?}   goal <= 0.25   $judged"
  if [ "$stream_status" != 0 ]; then
    problem "streams against polling: stream_bench.sh reported problems"
    sed -n '/^MEASUREMENT FAILED/,$p' <<<"$out" | sed 's/^/     /'
  fi
fi
finish_run
