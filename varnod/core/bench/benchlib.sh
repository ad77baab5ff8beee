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
