#!/usr/bin/env bash
# What a storm of wrong logins against a hashed admin password costs the
# robot: varnod's peak memory, and the latency of an operator's drive
# commands meanwhile.
#
#   varnod/access/bench/login_bench.sh        # programs from build/bin
#   BIN_DIR=build-x/bin SECONDS_PER_RUN=10 LOGINS=32 varnod/access/bench/login_bench.sh
#
# callod (the simulated robot) and varnod run on free loopback ports; the
# admin password is a hash made by varnod-passwd, no operator password is
# set, so every client may drive. Three runs of SECONDS_PER_RUN seconds each:
#   quiet     drive commands only (20 a second, PUT /data/omnidrive)
#   storm     the same, while LOGINS clients send wrong admin logins, LOGIN_RATE
#             a second in all (default: LOGINS, so 32 logins start together
#             every second; LOGIN_RATE=0 floods, each client sending its next
#             as soon as the last is answered); the address is locked out
#             after five failures, as it would be for a guessing attacker
#   unlocked  the storm with the lock-out switched off (Login/maxfailures=0),
#             so every login reaches the password checker
# Each run prints the drive commands' p99 and varnod's peak resident memory
# above its start; goals: p99 at most 20 ms, memory below 100 MB. A run that
# measured nothing exits non-zero.
set -euo pipefail

top=$(cd "$(dirname "$0")/../../.." && pwd)
bin=$(cd "${BIN_DIR:-$top/build/bin}" && pwd)
seconds=${SECONDS_PER_RUN:-10}
logins=${LOGINS:-32}
login_rate=${LOGIN_RATE:-$logins}
# shellcheck source=varnod/http/bench/benchlib.sh
source "$top/varnod/http/bench/benchlib.sh"

for program in varnod callod varnod-passwd http_rate_load; do
  [ -x "$bin/$program" ] || { echo "missing $bin/$program (build it first)" >&2; exit 2; }
done

make_work

hash=$(printf 'the-right-one\n' | "$bin/varnod-passwd")
callod_port=$(free_port)
mkdir -p "$work/callod"
printf '[Network]\nport=%s\naddress=127.0.0.1\n' "$callod_port" >"$work/callod/callod.conf"
(cd "$work/callod" && exec "$bin/callod") >"$work/callod.out" 2>&1 &
pids+=($!)
wait_port "$callod_port"

failed=0
run() { # name extra-settings-line with-logins
  local name=$1 extra=$2 storm=$3 port dir pid before peak line p99 answered
  port=$(free_port)
  dir=$work/$name
  mkdir -p "$dir"
  printf '[Network]\nkestro=127.0.0.1:%s\n[Login]\nadministrator=%s\n%s\n' "$callod_port" "$hash" "$extra" >"$dir/varnod.conf"
  (cd "$dir" && exec "$bin/varnod" "-conf=$dir/varnod.conf" "-httpserver=127.0.0.1:$port" "-resourcepath=$dir") >"$dir/out" 2>&1 &
  pid=$!
  pids+=("$pid")
  wait_port "$port"
  sleep 1
  before=$(status_kb "$pid" VmRSS)
  local streams=(--stream drive --method PUT --path /data/omnidrive --rate 20 --connections 1 --body '[0.05,0,0]')
  if [ "$storm" = yes ]; then
    streams+=(--stream logins --method PUT --path '/data/login?sid=guesser' --rate "$login_rate" --connections "$logins"
      --body '{"role":"admin","password":"guess"}')
  fi
  "$bin/http_rate_load" --target "127.0.0.1:$port" --seconds "$seconds" --max-lag-ms 5 "${streams[@]}" >"$dir/load.txt" 2>&1 || true
  peak=$(status_kb "$pid" VmHWM)
  alive "$pid" || { echo "  !! varnod died in run $name"; failed=1; return; }
  kill "$pid"
  line=$(grep '^stream=drive' "$dir/load.txt" || true)
  p99=$(field p99_ms <<<"$line")
  answered=$(field answered <<<"$line")
  if [ -z "$p99" ] || [ "${answered:-0}" -eq 0 ]; then
    echo "  !! run $name measured no drive command"; cat "$dir/load.txt"; failed=1; return
  fi
  local logins_line=""
  if [ "$storm" = yes ]; then
    logins_line=", $(grep '^stream=logins' "$dir/load.txt" | field answered) logins answered"
  fi
  awk -v n="$name" -v p="$p99" -v b="$before" -v h="$peak" -v l="$logins_line" 'BEGIN {
    printf "  %-9s drive p99 %7.2f ms (goal <= 20: %s), peak RSS +%.1f MB (goal < 100: %s)%s\n",
      n, p, (p <= 20 ? "met" : "NOT MET"), (h - b) / 1024, ((h - b) / 1024 < 100 ? "met" : "NOT MET"), l }'
}

echo "login_bench: $(date '+%F %T'), $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg), $seconds s per run, $logins login clients, $login_rate logins/s (0: flat out)"
run quiet "" no
run storm "" yes
run unlocked "maxfailures=0" yes
exit "$failed"
