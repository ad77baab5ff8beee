#!/usr/bin/env bash
# What varnod's live streams cost and give, measured in one run against
# callod (the simulated robot, camera at 15 frames/s) on loopback:
#
#   1. Readings: READING_VIEWERS viewers of the Robot panel's readings, once
#      on GET /data/stream (every topic the panel shows, and connection;
#      stream_load) and once polling as the front end polled before it had
#      the stream (http_rate_load, per viewer: odometry, bumper,
#      distancesensorarray, analoginputarray, digitalinputarray and scan0
#      5 times a second, powermanagement, charger0 and charger1 once a
#      second, controllerinfo and toolcharger every 5 s; each path on one
#      keep-alive connection per viewer). varnod's CPU time (utime+stime
#      from /proc/PID/stat) per second over READING_SECONDS, ROUNDS times
#      each, alternating; the medians are compared.
#   2. Camera: CAMERA_VIEWERS viewers of GET /cam0/stream for CAMERA_SECONDS:
#      JPEG parts per second of each (each part checked), and error replies.
#      Meanwhile a drive client sends PUT /data/omnidrive [0, 0, 0.3]
#      DRIVE_RATE times a second for DRIVE_SECONDS on one connection: its
#      p99, beside the same drive load without streams just before.
#   3. Viewers that stop reading: CAMERA_VIEWERS viewers of /cam0/stream read
#      for 3 s, then nothing for STALL_SECONDS while varnod's VmRSS is
#      sampled every second; the growth (peak minus before), and whether
#      each viewer gets images again afterwards.
#   4. Configuration tree: varnod's configuration folder holds CONFIG_FILES
#      files of 200 annotated keys; the drive load's p99 alone and then
#      while CONFIG_CLIENTS clients keep a GET /data/config (admin: no
#      passwords are set) outstanding all the time.
#
# Latencies are taken from each request's due moment (http_rate_load), so a
# request that waits for its connection counts that wait. Every figure is
# printed with its goal and "met" or "NOT MET". A run that measured nothing
# (no frames or events, failed or unanswered requests, a daemon that died,
# no CPU or memory figure, a load generator that fell behind its schedule)
# says so and the script exits with 1; STRICT=1 also exits with 2 when a
# goal is not met.
#
#   varnod/http/bench/stream_bench.sh              # programs from build/bin
#   ROUNDS=5 READING_SECONDS=20 varnod/http/bench/stream_bench.sh
#   PARTS=1 varnod/http/bench/stream_bench.sh      # only the parts listed
#
# Build the targets varnod, callod, http_rate_load and stream_load first;
# BIN_DIR chooses another folder. Only 127.0.0.1 is used; the daemons run in
# a temporary directory and are stopped at the end. The defaults take about
# four minutes.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../../.." && pwd)
# shellcheck source=varnod/http/bench/benchlib.sh
source "$top/varnod/http/bench/benchlib.sh"
bin=$(cd "${BIN_DIR:-$top/build/bin}" && pwd)
reading_viewers=${READING_VIEWERS:-10}
reading_seconds=${READING_SECONDS:-15}
rounds=${ROUNDS:-3}
camera_viewers=${CAMERA_VIEWERS:-8}
camera_seconds=${CAMERA_SECONDS:-20}
drive_rate=${DRIVE_RATE:-50}
drive_seconds=${DRIVE_SECONDS:-15}
stall_seconds=${STALL_SECONDS:-30}
config_files=${CONFIG_FILES:-50}
config_clients=${CONFIG_CLIENTS:-2}
max_lag_ms=${MAX_LAG_MS:-2}
strict=${STRICT:-0}
parts=" ${PARTS:-1 2 3 4} "

# Goals.
goal_camera_fps=14      # images/s each camera viewer receives at least (camera: 15/s)
goal_cpu_ratio=0.25     # varnod CPU with the readings streamed <= a quarter of polling
goal_drive_p99_ms=5     # drive p99 with the camera streams, and with the tree reads
goal_stall_mb=20        # RSS growth while the viewers read nothing < 20 MB

[ "$camera_seconds" -ge $((drive_seconds + 3)) ] || { echo "CAMERA_SECONDS must be at least DRIVE_SECONDS + 3" >&2; exit 2; }
for program in "$bin/varnod" "$bin/callod" "$bin/http_rate_load" "$bin/stream_load"; do
  [ -x "$program" ] || { echo "missing $program (build the targets varnod, callod, http_rate_load and stream_load)" >&2; exit 2; }
done
command -v curl >/dev/null || { echo "curl is not installed (scripts/install-deps.sh)" >&2; exit 2; }

make_work

load() { "${load_priority[@]}" "$bin/http_rate_load" "$@"; }
viewers() { "${load_priority[@]}" "$bin/stream_load" "$@"; }

# Checks one stream_load report.
check_viewers() { # label output
  local label=$1 out=$2
  if ! grep -q '^summary ' <<<"$out"; then
    problem "$label: stream_load printed no figures"
    return
  fi
  if ! grep -q '^verdict=ok' <<<"$out"; then
    problem "$label: $(grep '^verdict=' <<<"$out" | tail -n 1); viewers: $(grep '^viewer=' <<<"$out" | awk '{print $2, $8, $9}' | sort | uniq -c | tr -s ' ' | tr '\n' ';')"
  fi
}

# The drive load alone or beside other streams of http_rate_load.
drive_args=(--stream drive --method PUT --path /data/omnidrive --body "[0, 0, 0.3]" --rate "$drive_rate" --connections 1)

mkdir -p "$work/www" "$work/callod"
echo "<html></html>" >"$work/www/index.html"
write_config_tree "$work/kestro" "$config_files"

callod_port=$(free_port)
printf "[Network]\nport=%s\naddress=127.0.0.1\n[Camera]\nfps=15\n" "$callod_port" >"$work/callod/callod.conf"
(cd "$work/callod" && exec "$bin/callod" >"$work/callod/out.txt" 2>&1) &
callod_pid=$!
pids+=("$callod_pid")
wait_port "$callod_port"

varnod_port=$(free_port)
# The viewers all come from 127.0.0.1 here (ten pollers hold 110
# connections), where on the robot each is a browser of its own: no cap per
# address.
printf "[Network]\nkestro=127.0.0.1:%s\nmaxconnectionsperaddress=0\n[General]\nconfigpath=%s\n" "$callod_port" "$work/kestro" >"$work/varnod.conf"
(cd "$work" && exec "$bin/varnod" -conf="$work/varnod.conf" -httpserver="127.0.0.1:$varnod_port" \
    -resourcepath="$work/www" >>"$work/varnod.out" 2>&1) &
varnod_pid=$!
pids+=("$varnod_pid")
wait_port "$varnod_port"
target="127.0.0.1:$varnod_port"

# Readings from callod before anything is measured.
for _ in $(seq 1 100); do
  seq_=$(curl -s "http://$target/data/odometry" | tr -d ' \n' | sed -n 's/.*,\([0-9]*\)\]$/\1/p')
  [ -n "$seq_" ] && [ "$seq_" != 0 ] && break
  sleep 0.1
done
if [ -z "${seq_:-}" ] || [ "$seq_" = 0 ]; then
  problem "varnod's /data/odometry carries no readings from callod"
fi

echo "stream_bench: $(date '+%F %T'), $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo "load generators' priority: ${load_priority[*]:-normal}; a generator counts as fallen behind when its lag p99 exceeds $max_lag_ms ms"
idle_before=$(cpu_ms "$varnod_pid")
sleep 3
idle_ms_per_s=$(awk -v a="$idle_before" -v b="$(cpu_ms "$varnod_pid")" 'BEGIN {printf "%.1f", (b - a) / 3}')
echo "varnod idle (robot connection, timers): $idle_ms_per_s ms CPU per second"

# ---------------------------------------------------------------------------
if [[ $parts == *" 1 "* ]]; then
echo
echo "-- 1. $reading_viewers viewers of the Robot panel's readings, ${reading_seconds} s per run, $rounds rounds --"
topics=odometry,bumper,distancesensorarray,analoginputarray,digitalinputarray,scan0,powermanagement,charger0,charger1,controllerinfo,toolcharger,connection
poll_args=()
for path in odometry bumper distancesensorarray analoginputarray digitalinputarray scan0; do
  poll_args+=(--stream "$path" --path "/data/$path" --rate "$((5 * reading_viewers))" --connections "$reading_viewers")
done
for path in powermanagement charger0 charger1; do
  poll_args+=(--stream "$path" --path "/data/$path" --rate "$reading_viewers" --connections "$reading_viewers")
done
for path in controllerinfo toolcharger; do
  poll_args+=(--stream "$path" --path "/data/$path" --rate "$(awk -v v="$reading_viewers" 'BEGIN {print v / 5}')" --connections "$reading_viewers")
done
poll_rate=$(awk -v v="$reading_viewers" 'BEGIN {print v * (6 * 5 + 3 + 2 / 5)}')
echo "   polling: $poll_rate requests/s in all; streaming: one /data/stream?topics=$topics per viewer"
poll_cpu=""
stream_cpu=""
for round in $(seq 1 "$rounds"); do
  order="poll stream"
  [ $((round % 2)) = 1 ] || order="stream poll"
  for kind in $order; do
    if [ "$kind" = poll ]; then
      out=$(load --target "$target" --seconds "$reading_seconds" --pid "$varnod_pid" --max-lag-ms "$max_lag_ms" "${poll_args[@]}") || true
      check_load "round $round polling" "$out"
      ms=$(grep '^cpu ' <<<"$out" | field cpu_ms || true)
      ms_per_s=$(awk -v m="${ms:--1}" -v s="$reading_seconds" 'BEGIN {if (m < 0) print "nan"; else printf "%.1f", m / s}')
      answered=$(grep '^stream=' <<<"$out" | awk '{for (i = 1; i <= NF; ++i) if ($i ~ /^answered=/) {sub(/answered=/, "", $i); n += $i}} END {print n + 0}')
      printf "  round %s polling    %7s ms CPU/s   (%s requests answered, %.0f/s)\n" "$round" "$ms_per_s" "$answered" \
        "$(awk -v a="$answered" -v s="$reading_seconds" 'BEGIN {print a / s}')"
      poll_cpu+=" $ms_per_s"
    else
      out=$(viewers --target "$target" --path "/data/stream?topics=$topics" --viewers "$reading_viewers" \
          --seconds "$reading_seconds" --warmup 1 --pid "$varnod_pid") || true
      check_viewers "round $round streaming" "$out"
      ms_per_s=$(grep '^cpu ' <<<"$out" | field ms_per_s || true)
      ms_per_s=$(awk -v m="${ms_per_s:--1}" 'BEGIN {if (m < 0) print "nan"; else printf "%.1f", m}')
      odometry_rate=$(grep '^topic=odometry ' <<<"$out" | field per_s_per_viewer || true)
      printf "  round %s streaming  %7s ms CPU/s   (%s events/s per viewer, odometry %s/s)\n" "$round" "$ms_per_s" \
        "$(grep '^summary ' <<<"$out" | field median_per_s)" "${odometry_rate:-0}"
      awk -v r="${odometry_rate:-0}" 'BEGIN {exit !(r <= 0)}' && problem "round $round streaming: no odometry events"
      stream_cpu+=" $ms_per_s"
      sleep 3 # varnod notices within 2 s that these viewers went away
    fi
    check_alive "round $round" varnod "$varnod_pid" "$work/varnod.out"
  done
done
poll_median=$(median <<<"$poll_cpu")
stream_median=$(median <<<"$stream_cpu")
printf "  polling    median %6s ms CPU/s (%s)\n" "$poll_median" "$(range <<<"$poll_cpu")"
printf "  streaming  median %6s ms CPU/s (%s)\n" "$stream_median" "$(range <<<"$stream_cpu")"
r=$(ratio "$stream_median" "$poll_median")
judge "$r" "<=" "$goal_cpu_ratio"
echo "  varnod CPU streaming / polling:          $r   goal <= $goal_cpu_ratio   $judged"
fi

# ---------------------------------------------------------------------------
if [[ $parts == *" 2 "* ]]; then
echo
echo "-- 2. $camera_viewers viewers of /cam0/stream, ${camera_seconds} s; drive commands $drive_rate/s for ${drive_seconds} s --"
out=$(load --target "$target" --seconds "$drive_seconds" --max-lag-ms "$max_lag_ms" "${drive_args[@]}") || true
check_load "drive alone" "$out"
drive_alone=$(grep '^stream=drive' <<<"$out" | field p99_ms || true)
viewers --target "$target" --path /cam0/stream --viewers "$camera_viewers" --seconds "$camera_seconds" --warmup 2 \
    --pid "$varnod_pid" >"$work/camera.txt" 2>&1 &
camera_pid=$!
sleep 3
out=$(load --target "$target" --seconds "$drive_seconds" --max-lag-ms "$max_lag_ms" "${drive_args[@]}") || true
check_load "drive beside the camera streams" "$out"
drive_camera=$(grep '^stream=drive' <<<"$out" | field p99_ms || true)
wait "$camera_pid" || true
camera_out=$(cat "$work/camera.txt")
check_viewers "camera viewers" "$camera_out"
check_alive "camera" varnod "$varnod_pid" "$work/varnod.out"
grep '^viewer=' <<<"$camera_out" | awk '{printf "   %s %s %s %s\n", $1, $2, $4, $5}'
camera_min=$(grep '^summary ' <<<"$camera_out" | field min_per_s || true)
camera_ok=$(grep '^summary ' <<<"$camera_out" | field ok || true)
echo "  varnod CPU with the camera streams: $(grep '^cpu ' <<<"$camera_out" | field ms_per_s || echo '?') ms/s"
judge "${camera_min:-nan}" ">=" "$goal_camera_fps"
printf "  images/s of the slowest viewer:        %6s   goal >= %s (camera: 15/s)   %s\n" "${camera_min:-?}" "$goal_camera_fps" "$judged"
bad=$(grep -c '^viewer=.*\(status=[^2]\|bad=[^-]\|ended=1\)' <<<"$camera_out" || true)
judge "$bad" "<=" 0
printf "  viewers with an error reply or a broken stream: %s of %s (%s fine)   goal 0   %s\n" "$bad" "$camera_viewers" "${camera_ok:-0}" "$judged"
judge "${drive_camera:-nan}" "<=" "$goal_drive_p99_ms"
printf "  drive p99 beside the camera streams:   %6s ms   goal <= %s ms   %s   (alone just before: %s ms, ratio %s)\n" \
  "${drive_camera:-?}" "$goal_drive_p99_ms" "$judged" "${drive_alone:-?}" "$(ratio "${drive_camera:-nan}" "${drive_alone:-nan}")"
fi

# ---------------------------------------------------------------------------
if [[ $parts == *" 3 "* ]]; then
echo
echo "-- 3. $camera_viewers viewers of /cam0/stream stop reading for ${stall_seconds} s --"
sleep 3 # varnod has noticed that the viewers of part 2 went away
out=$(viewers --target "$target" --path /cam0/stream --viewers "$camera_viewers" --seconds 3 --stall-after 3 \
    --stall-seconds "$stall_seconds" --pid "$varnod_pid") || true
check_viewers "stalled viewers" "$out"
check_alive "stall" varnod "$varnod_pid" "$work/varnod.out"
stall_line=$(grep '^stall ' <<<"$out" || true)
growth_kb=$(field growth_kb <<<"$stall_line")
growth_mb=$(awk -v g="${growth_kb:--1}" 'BEGIN {if (g < 0) print "nan"; else printf "%.1f", g / 1024}')
echo "  VmRSS before $(field rss_before_kb <<<"$stall_line") kB, at the end $(field rss_end_kb <<<"$stall_line") kB, peak $(field rss_peak_kb <<<"$stall_line") kB"
echo "  reading again, each viewer got at least $(grep '^summary ' <<<"$out" | field min_per_s) images/s over 3 s (with what had waited)"
judge "$growth_mb" "<" "$goal_stall_mb"
printf "  RSS growth while the viewers stalled:  %6s MB   goal < %s MB   %s\n" "$growth_mb" "$goal_stall_mb" "$judged"
fi

# ---------------------------------------------------------------------------
if [[ $parts == *" 4 "* ]]; then
echo
echo "-- 4. drive commands while $config_clients clients keep reading /data/config ($config_files files), ${drive_seconds} s each --"
sleep 3
curl -s -o "$work/tree.json" "http://$target/data/config" || true
tree_bytes=$(wc -c <"$work/tree.json")
grep -q "/file$((config_files - 1)).conf\"" "$work/tree.json" \
  || problem "configuration tree: /data/config does not list the $config_files files ($tree_bytes bytes)"
echo "  /data/config: $tree_bytes bytes"
out=$(load --target "$target" --seconds "$drive_seconds" --max-lag-ms "$max_lag_ms" "${drive_args[@]}") || true
check_load "drive alone" "$out"
drive_plain=$(grep '^stream=drive' <<<"$out" | field p99_ms || true)
out=$(load --target "$target" --seconds "$drive_seconds" --drain-seconds 5 --max-lag-ms "$max_lag_ms" \
    --stream config --path /data/config --rate 0 --connections "$config_clients" "${drive_args[@]}") || true
check_load "drive beside the tree reads" "$out"
check_alive "tree reads" varnod "$varnod_pid" "$work/varnod.out"
drive_tree=$(grep '^stream=drive' <<<"$out" | field p99_ms || true)
config_line=$(grep '^stream=config' <<<"$out" || true)
echo "  tree reads: $(field answered <<<"$config_line") answered ($(field answered_per_s <<<"$config_line")/s), p50 $(field p50_ms <<<"$config_line") ms"
judge "${drive_tree:-nan}" "<=" "$goal_drive_p99_ms"
printf "  drive p99 beside two tree reads:       %6s ms   goal <= %s ms   %s   (without them just before: %s ms, ratio %s)\n" \
  "${drive_tree:-?}" "$goal_drive_p99_ms" "$judged" "${drive_plain:-?}" "$(ratio "${drive_tree:-nan}" "${drive_plain:-nan}")"
fi

check_alive "end" callod "$callod_pid" "$work/callod/out.txt"
check_alive "end" varnod "$varnod_pid" "$work/varnod.out"
finish_run
