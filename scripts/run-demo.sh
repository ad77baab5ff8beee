#!/usr/bin/env bash
# Runs the service layer with its simulated robot on this machine: installs the
# Debian packages, builds, then starts callod (the RPC server with the
# simulated robot) and varnod (the web daemon) on 127.0.0.1 with demo settings
# in a temporary directory. Ctrl+C stops both.
#
# The robot's computer is simulated too (scripts/demo/): varnod's service and
# network scripts, systemctl and nmcli are stand-ins that keep the state of a
# handful of service units and of an Ethernet and a WLAN connection in the
# temporary directory, and the program folder holds a sample program. Nothing
# touches the services, files or network of this machine.
#
# Environment (all optional):
#   VARNOD_PORT       HTTP port of varnod (default 8080)
#   CALLOD_PORT       RPC port of callod (default 12080, or the next free one)
#   DEMO_OPERATOR_PASSWORD, DEMO_ADMIN_PASSWORD
#                     login passwords of the demo (default "operator", "admin";
#                     set both empty to let every client act as admin)
#   DEMO_VERBOSITY    -v, -vv or -vvv for varnod (default -v)
#   DEMO_ROLLBACK_TIMEOUT
#                     seconds a network change waits for its confirmation
#                     before varnod undoes it (default: varnod's, 60)
#   DEMO_SKIP_BUILD=1 use the programs already in build/bin
#   BUILD_DIR         build directory (default build/)
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$top/build}
bin=$build/bin

if [ "${DEMO_SKIP_BUILD:-0}" != 1 ]; then
  "$top/scripts/install-deps.sh"
  BUILD_DIR=$build "$top/scripts/build.sh"
fi

for program in varnod callod; do
  if [ ! -x "$bin/$program" ]; then
    echo "run-demo: $bin/$program is missing; build first (scripts/build.sh)" >&2
    exit 1
  fi
done

# True when something accepts connections on 127.0.0.1:$1.
port_in_use() {
  (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

varnod_port=${VARNOD_PORT:-8080}
if port_in_use "$varnod_port"; then
  echo "run-demo: port $varnod_port is in use; choose another with VARNOD_PORT=<port>" >&2
  exit 1
fi

if [ -n "${CALLOD_PORT:-}" ]; then
  callod_port=$CALLOD_PORT
  if port_in_use "$callod_port"; then
    echo "run-demo: port $callod_port (CALLOD_PORT) is in use" >&2
    exit 1
  fi
else
  callod_port=12080
  while port_in_use "$callod_port"; do
    callod_port=$((callod_port + 1))
    if [ "$callod_port" -gt 12180 ]; then
      echo "run-demo: no free port between 12080 and 12180 for callod; set CALLOD_PORT" >&2
      exit 1
    fi
  done
fi

operator_password=${DEMO_OPERATOR_PASSWORD-operator}
admin_password=${DEMO_ADMIN_PASSWORD-admin}

demo=$(mktemp -d "${TMPDIR:-/tmp}/kestro-demo.XXXXXX")
mkdir -p "$demo/callod" "$demo/varnod" "$demo/programs" "$demo/www" "$demo/etc-kestro"

# The simulated robot computer and the sample program.
stand_ins=$top/scripts/demo
robot=$demo/robot
"$stand_ins/init-robot.sh" "$robot"
cp "$stand_ins"/programs/* "$demo/programs/"
connections=$robot/etc/NetworkManager/system-connections

# callod reads callod.conf and then callod_user.conf from its working directory.
if [ -f "$top/callod/callod.conf" ]; then
  cp "$top/callod/callod.conf" "$demo/callod/callod.conf"
fi
cat >"$demo/callod/callod_user.conf" <<EOF
[Network]
address=127.0.0.1
port=$callod_port
EOF

# Sample configuration files for the configuration pages, if the tree has any.
for samples in "$top/etc/kestro" "$top/samples/etc/kestro" "$top/varnod/config/samples"; do
  if compgen -G "$samples/*.conf" >/dev/null; then
    cp "$samples"/*.conf "$demo/etc-kestro/"
    break
  fi
done

{
  echo "[Network]"
  echo "kestro=127.0.0.1:$callod_port"
  echo
  echo "[Login]"
  echo "administrator=$admin_password"
  echo "operator=$operator_password"
  echo
  echo "[General]"
  echo "configpath=$demo/etc-kestro"
  echo
  echo "[Tessel]"
  if [ -x "$bin/tessel_interpreter" ]; then
    echo "path=$bin/tessel_interpreter"
  fi
  echo "programpath=$demo/programs"
  echo "globalVariableOutputInterval=500"
  echo
  echo "[Scripts]"
  echo "listservices=$stand_ins/listservices.sh"
  echo "servicestate=$stand_ins/servicestate.sh"
  echo "startstopservice=$stand_ins/startstopservice.sh"
  echo "enableservice=$stand_ins/enableservice.sh"
  echo "systemctl=$stand_ins/systemctl"
  # Split into program and arguments: quoted for a path with blanks.
  echo "reloadconfig=\"$stand_ins/restartservices.sh\""
  echo "configureeth=$stand_ins/configure-eth.sh"
  echo "configurewlan=$stand_ins/configure-wlan.sh"
  echo "nmcli=$stand_ins/nmcli"
  echo "wlan0available=$robot/sys/class/net/wlan0"
  echo
  echo "[Services]"
  echo "unitpath=$robot/etc/systemd/system"
  echo
  echo "[NetworkManager]"
  echo "eth0=$connections/eth0.nmconnection"
  echo "wlan0=$connections/wlan.nmconnection"
  # Not there: the simulated WLAN runs an access point through NetworkManager.
  echo "legacyiface=$robot/etc/network/interfaces"
  echo "hostapd=$robot/etc/hostapd/hostapd.conf"
  if [ -n "${DEMO_ROLLBACK_TIMEOUT:-}" ]; then
    echo "rollbacktimeout=$DEMO_ROLLBACK_TIMEOUT"
  fi
} >"$demo/varnod/varnod.conf"

# A front page when the tree brings no web front end.
resources=$top/web
if [ ! -f "$resources/index.html" ]; then
  resources=$demo/www
  cat >"$resources/index.html" <<EOF
<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>Robot demo</title></head>
<body><h1>Robot demo</h1>
<p><a href="/data/odometry">/data/odometry</a> &middot;
<a href="/data/powermanagement">/data/powermanagement</a> &middot;
<a href="/data/distancesensorarray">/data/distancesensorarray</a> &middot;
<a href="/data/scan0">/data/scan0</a></p>
</body></html>
EOF
fi

callod_pid=""
varnod_pid=""
stopping=0

stop_all() {
  [ "$stopping" = 1 ] && return
  stopping=1
  echo
  echo "Stopping varnod and callod ..."
  for pid in $varnod_pid $callod_pid; do
    kill -TERM "$pid" 2>/dev/null || true
  done
  for pid in $varnod_pid $callod_pid; do
    for _ in $(seq 50); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    if kill -0 "$pid" 2>/dev/null; then
      kill -KILL "$pid" 2>/dev/null || true
    fi
    wait "$pid" 2>/dev/null || true
  done
  echo "Logs were in $demo (callod/callod_log.txt, varnod/varnod_log.txt); removing it."
  rm -rf "$demo"
}
trap 'stop_all; exit 0' INT TERM
trap 'stop_all' EXIT

(cd "$demo/callod" && exec "$bin/callod" -v) >"$demo/callod/output.txt" 2>&1 &
callod_pid=$!

for _ in $(seq 100); do
  port_in_use "$callod_port" && break
  if ! kill -0 "$callod_pid" 2>/dev/null; then
    echo "run-demo: callod ended at start:" >&2
    cat "$demo/callod/output.txt" >&2
    exit 1
  fi
  sleep 0.1
done

# DEMO_ROBOT_DIR leads the stand-ins to the simulated robot; without it they
# refuse to run.
(cd "$demo/varnod" && DEMO_ROBOT_DIR=$robot exec "$bin/varnod" "${DEMO_VERBOSITY:--v}" \
  -conf="$demo/varnod/varnod.conf" \
  -httpserver="127.0.0.1:$varnod_port" \
  -resourcepath="$resources") &
varnod_pid=$!

for _ in $(seq 100); do
  port_in_use "$varnod_port" && break
  if ! kill -0 "$varnod_pid" 2>/dev/null; then
    echo "run-demo: varnod ended at start" >&2
    exit 1
  fi
  sleep 0.1
done

url=http://127.0.0.1:$varnod_port
cat <<EOF

The robot's web daemon runs at $url (callod with the simulated robot on 127.0.0.1:$callod_port).
Settings and logs: $demo

Try:
  curl -s $url/data/odometry
  curl -s -X PUT -d '{"role":"operator","password":"$operator_password"}' '$url/data/login?sid=demo'
  curl -s -o /dev/null -w '%{http_code}\n' -X PUT -d '[0.2, 0, 0.5]' '$url/data/omnidrive?sid=demo'
  curl -s $url/data/odometry
  curl -s -o image.jpg -w '%{http_code} %{content_type}\n' '$url/cam0?sid=demo'

The drive stops half a second after the last drive command; the camera sends
"No camera connected" for the first image after a pause, so ask twice.
The robot's computer is simulated in $robot: its services (Services page) and
its network (Network page) change only there. The Programs page has a sample
program, patrol.tsl.
Press Ctrl+C to stop.
EOF

status=0
wait "$varnod_pid" 2>/dev/null || status=$?
if [ "$status" -ne 0 ] && [ "$status" -le 128 ]; then
  echo "run-demo: varnod ended with exit status $status" >&2
fi
