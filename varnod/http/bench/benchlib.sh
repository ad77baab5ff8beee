# Helpers shared by the benchmark scripts (sourced, not run).
# shellcheck shell=bash

# A TCP port on 127.0.0.1 that nothing listens on right now.
free_port() {
  local port
  while true; do
    port=$((20000 + RANDOM % 20000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      echo "$port"
      return
    fi
  done
}

# Waits up to 10 s until something listens on 127.0.0.1:$1.
wait_port() {
  for _ in $(seq 1 200); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    sleep 0.05
  done
  echo "nothing listens on port $1" >&2
  return 1
}

# A child that died stays a zombie until it is waited for: look at its state.
alive() { [ -r "/proc/$1/stat" ] && [ "$(sed 's/^.*) \(.\).*/\1/' "/proc/$1/stat")" != Z ]; }

# utime+stime of a process in ms.
cpu_ms() {
  awk -v tick="$(getconf CLK_TCK)" '{sub(/^.*\) /, ""); print ($12 + $13) * 1000 / tick}' "/proc/$1/stat"
}

# A field of /proc/PID/status in kB (VmRSS, VmHWM).
status_kb() { awk -v key="$2:" '$1 == key {print $2}' "/proc/$1/status"; }

# The value of key=value in a line of http_rate_load's output.
field() { awk -v key="$1=" '{for (i = 1; i <= NF; ++i) if (index($i, key) == 1) {print substr($i, length(key) + 1); exit}}'; }

# A scratch folder in $work and the list $pids of processes the script
# starts; both are cleaned up when the script ends, however it ends.
make_work() {
  work=$(mktemp -d)
  pids=()
  trap cleanup_work EXIT
}
# shellcheck disable=SC2317 # called by the trap
cleanup_work() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}

# COUNT annotated configuration files of 200 keys each in FOLDER, as the
# configuration tree benchmarks read them.
write_config_tree() { # folder count
  local f
  mkdir -p "$1"
  for f in $(seq 0 $(($2 - 1))); do
    awk -v f="$f" 'BEGIN {
      print "#@restart command begin"; print "#@name daemon" f
      for (k = 0; k < 200; k++) {
        if (k % 50 == 0) print "[group" int(k / 50) "]"
        print (k % 2 ? "#@web selection slow medium fast" : "#@web int")
        print "key" k "=value" k
      }
    }' >"$1/file$f.conf"
  done
}

# Problems of the run: each is printed and counted; a run with any exits 1.
problems=()
problem() {
  problems+=("$1")
  echo "  !! $1"
}

# Reports a server that died, with the end of its output.
check_alive() { # label name pid output-file
  alive "$3" && return 0
  problem "$1: $2 died"
  tail -n 5 "$4" 2>/dev/null | sed 's/^/     /'
}

median() { tr ' ' '\n' | grep -v '^$' | sort -g | awk '{v[NR]=$1} END {if (NR == 0) print "nan"; else if (NR % 2) print v[(NR+1)/2]; else print (v[NR/2]+v[NR/2+1])/2}'; }
range() { tr ' ' '\n' | grep -v '^$' | sort -g | awk 'NR==1 {lo=$1} {hi=$1} END {printf "%s-%s", lo, hi}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {if (a == "nan" || b == "nan" || a == "" || b == "" || b <= 0) print "nan"; else printf "%.3f", a / b}'; }

# judge FIGURE OP GOAL: sets $judged to "met" or "NOT MET" and counts it.
goals_total=0
goals_missed=0
judge() {
  local ok
  ok=$(awk -v v="$1" -v g="$3" -v op="$2" 'BEGIN {if (v == "nan" || v == "") print 0; else if (op == "<=") print (v <= g); else if (op == ">=") print (v >= g); else print (v < g)}')
  goals_total=$((goals_total + 1))
  # shellcheck disable=SC2034 # read by the scripts that source this file
  if [ "$ok" = 1 ]; then judged="met"; else goals_missed=$((goals_missed + 1)); judged="NOT MET"; fi
}

# The load generators run at a real-time priority where that is allowed
# (they sleep between requests, so they take little), else at a raised nice
# level, so that they hold their schedule on a busy machine; a client on a
# machine of its own would.
# shellcheck disable=SC2034 # read by the scripts that source this file
if chrt -f 10 true 2>/dev/null; then
  load_priority=(chrt -f 10)
elif nice -n -10 true 2>/dev/null && [ "$(nice -n -10 nice)" -lt 0 ]; then
  load_priority=(nice -n -10)
else
  load_priority=()
fi

# Checks one http_rate_load report for a measurement that cannot count: no
# figures, no answer, failed or unanswered requests, a generator that fell
# behind its schedule by more than LAG_LIMIT ms (default $max_lag_ms), or a
# server whose CPU time could not be read.
check_load() { # label output [lag limit in ms]
  local label=$1 out=$2 lag_limit=${3:-$max_lag_ms} line
  if ! grep -q '^stream=' <<<"$out"; then
    problem "$label: the load generator printed no figures"
    return
  fi
  while read -r line; do
    local name rate_ answered errors unanswered lag
    name=$(field stream <<<"$line"); rate_=$(field rate <<<"$line")
    answered=$(field answered <<<"$line"); errors=$(field errors <<<"$line")
    unanswered=$(field unanswered <<<"$line"); lag=$(field lag_p99_ms <<<"$line")
    [ "$answered" -gt 0 ] || problem "$label $name: no request was answered"
    [ "$errors" -eq 0 ] || problem "$label $name: $errors requests failed"
    [ "$unanswered" -eq 0 ] || problem "$label $name: $unanswered requests stayed unanswered"
    if [ "$rate_" != 0 ] && awk -v l="$lag" -v m="$lag_limit" 'BEGIN {exit !(l == "nan" || l > m)}'; then
      problem "$label $name: the load generator fell behind its schedule (lag p99 $lag ms > $lag_limit ms)"
    fi
  done < <(grep '^stream=' <<<"$out")
  if grep -q 'reason=cpu_unreadable' <<<"$out"; then
    problem "$label: the server's CPU time could not be read (did it die?)"
  fi
}

# The end of a benchmark run: the load, how many goals were met, and the exit
# status: 1 when a problem made the figures void, 2 with STRICT=1 when a goal
# was missed, else 0.
finish_run() {
  echo
  echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
  echo "goals met: $((goals_total - goals_missed)) of $goals_total"
  if [ "${#problems[@]}" -gt 0 ]; then
    echo "MEASUREMENT FAILED: these figures do not count:"
    printf '  %s\n' "${problems[@]}"
    exit 1
  fi
  [ "${strict:-0}" = 1 ] && [ "$goals_missed" -gt 0 ] && exit 2
  exit 0
}
