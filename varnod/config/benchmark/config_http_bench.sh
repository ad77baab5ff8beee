#!/usr/bin/env bash
# Requests per second of GET /data/config at 4 connections, measured with wrk
# against a real varnod whose configuration directory holds 50 files of 200
# annotated keys each. Everything lives in a temporary directory; varnod
# listens on a free port of 127.0.0.1 and is stopped at the end.
#   varnod/config/benchmark/config_http_bench.sh [build-dir] [seconds]
set -euo pipefail
top=$(cd "$(dirname "$0")/../../.." && pwd)
build=${1:-$top/build}
seconds=${2:-10}
varnod=$build/bin/varnod
[ -x "$varnod" ] || { echo "no varnod at $varnod" >&2; exit 1; }
command -v wrk >/dev/null || { echo "wrk is not installed (scripts/install-deps.sh)" >&2; exit 1; }

work=$(mktemp -d)
pid=""
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/kestro" "$work/www"
for f in $(seq 0 49); do
  awk -v f="$f" 'BEGIN {
    print "#@restart command begin"; print "#@name daemon" f
    for (k = 0; k < 200; k++) {
      if (k % 50 == 0) print "[group" int(k / 50) "]"
      print (k % 2 ? "#@web selection slow medium fast" : "#@web int")
      print "key" k "=value" k
    }
  }' > "$work/kestro/file$f.conf"
done

# A port of 127.0.0.1 where nothing answers.
while :; do
  port=$((20000 + RANDOM % 40000))
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null || break
done
cat > "$work/varnod.conf" <<CONF
[General]
configpath=$work/kestro
[Network]
win_httpserver=http://127.0.0.1:$port
CONF

(cd "$work" && exec "$varnod" -daemon -conf="$work/varnod.conf" -httpserver="127.0.0.1:$port" \
  -resourcepath="$work/www" >"$work/stdout.txt" 2>&1) &
pid=$!
for _ in $(seq 1 150); do
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then break; fi
  sleep 0.1
done

bytes=$(curl -s "http://127.0.0.1:$port/data/config" | wc -c)
echo "GET /data/config: $bytes bytes per reply (50 files x 200 annotated keys)"
wrk -t2 -c4 -d"${seconds}s" "http://127.0.0.1:$port/data/config"
