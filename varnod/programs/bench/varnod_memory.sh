#!/usr/bin/env bash
# Memory of a running varnod while a tessel program prints many lines.
#   varnod_memory.sh [BUILD_BIN_DIR [LINES]]
# Starts build/bin/varnod on a free loopback port in a temporary directory,
# runs a short warm-up program, then one that prints LINES lines (default
# 100000) through /data/startStopProgram, and prints varnod's VmRSS and VmHWM
# before and after. Needs curl and python3 (for a free port and the JSON).
# Exits 1, saying why, when varnod does not answer or ends, or when the
# program did not print its LINES lines: then nothing was measured.
set -euo pipefail
top=$(cd "$(dirname "$0")/../../.." && pwd)
bin=$(cd "${1:-$top/build/bin}" && pwd)
lines=${2:-100000}

nothing_measured() {
    echo "varnod_memory: $*: nothing measured" >&2
    exit 1
}

work=$(mktemp -d)
varnod_pid=
cleanup() {
    if [ -n "$varnod_pid" ]; then kill "$varnod_pid" 2>/dev/null || true; wait "$varnod_pid" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT

port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
mkdir -p "$work/programs" "$work/www"
cat > "$work/varnod.conf" <<CONF
[Tessel]
path=$bin/tessel_interpreter
programpath=$work/programs
globalVariableOutputInterval=100
CONF
# shellcheck disable=SC2016 # $i belongs to the tessel program
printf 'repeat 1000\nadd i 1\nprint warm-up line $i\nend\n' > "$work/programs/warmup.prog"
# shellcheck disable=SC2016
printf 'repeat %s\nadd i 1\nprint line $i of a program that talks a lot, padded to about eighty characters\nend\n' \
    "$lines" > "$work/programs/chatter.prog"

(cd "$work" && exec "$bin/varnod" -conf="$work/varnod.conf" -httpserver="127.0.0.1:$port" \
    -resourcepath="$work/www" >"$work/stdout.txt" 2>"$work/stderr.txt") &
varnod_pid=$!

url=http://127.0.0.1:$port
for _ in $(seq 100); do curl -s -o /dev/null "$url/data/program" && break; sleep 0.1; done
curl -s -o /dev/null "$url/data/program" || nothing_measured "varnod does not answer at $url"

memory() { grep -E "^$1:" "/proc/$varnod_pid/status" | awk '{print $2}'; }

run() {
    curl -s -o /dev/null -X PUT -d "{\"name\":\"$1\",\"suffix\":\"prog\"}" "$url/data/startStopProgram"
    # Running shows once the main thread has started the interpreter.
    for _ in $(seq 50); do curl -s "$url/data/program" | grep -q '"running"' && break; sleep 0.02; done
    while curl -s "$url/data/program" | grep -q '"running"'; do sleep 0.2; done
}

run warmup
rss_before=$(memory VmRSS); hwm_before=$(memory VmHWM)
start=$(date +%s.%N)
run chatter
end=$(date +%s.%N)
kill -0 "$varnod_pid" 2>/dev/null || nothing_measured "varnod ended during the run"
rss_after=$(memory VmRSS); hwm_after=$(memory VmHWM)
# The runner keeps the last lines: the last one kept must be the program's last.
output=$(curl -s "$url/data/tesselout")
kept=$(python3 -c 'import json, sys; print(len(json.loads(sys.argv[1])))' "$output")
last=$(python3 -c 'import json, sys; v = json.loads(sys.argv[1]); print(v[-1]["value"] if v else "")' "$output")
case $last in
    "line $lines of "*) ;;
    *) nothing_measured "the program did not print its $lines lines (last line kept: '$last')" ;;
esac

echo "lines printed: $lines, lines kept in /data/tesselout: $kept"
awk -v s="$start" -v e="$end" -v n="$lines" 'BEGIN { printf "run took %.1f s (%.0f lines/s)\n", e - s, n / (e - s) }'
echo "varnod VmRSS before $rss_before kB, after $rss_after kB, change $((rss_after - rss_before)) kB"
echo "varnod VmHWM before $hwm_before kB, after $hwm_after kB, change $((hwm_after - hwm_before)) kB"
