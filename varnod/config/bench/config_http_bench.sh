#!/usr/bin/env bash
# Requests per second of GET /data/config at 4 connections, measured with wrk
# against a real varnod whose configuration directory holds 50 files of 200
# annotated keys each. Everything lives in a temporary directory; varnod
# listens on a free port of 127.0.0.1 and is stopped at the end.
#   varnod/config/bench/config_http_bench.sh [build-dir] [seconds]
set -euo pipefail
top=$(cd "$(dirname "$0")/../../.." && pwd)
# shellcheck source=varnod/http/bench/benchlib.sh
source "$top/varnod/http/bench/benchlib.sh"
build=$(cd "${1:-$top/build}" && pwd)
seconds=${2:-10}
varnod=$build/bin/varnod
[ -x "$varnod" ] || { echo "no varnod at $varnod" >&2; exit 1; }
command -v wrk >/dev/null || { echo "wrk is not installed (scripts/install-deps.sh)" >&2; exit 1; }

make_work
mkdir -p "$work/www"
write_config_tree "$work/kestro" 50
port=$(free_port)
cat > "$work/varnod.conf" <<CONF
[General]
configpath=$work/kestro
[Network]
win_httpserver=http://127.0.0.1:$port
CONF

(cd "$work" && exec "$varnod" -daemon -conf="$work/varnod.conf" -httpserver="127.0.0.1:$port" \
  -resourcepath="$work/www" >"$work/stdout.txt" 2>&1) &
pids+=($!)
wait_port "$port"

bytes=$(curl -s "http://127.0.0.1:$port/data/config" | wc -c)
echo "GET /data/config: $bytes bytes per reply (50 files x 200 annotated keys)"
wrk -t2 -c4 -d"${seconds}s" "http://127.0.0.1:$port/data/config"
