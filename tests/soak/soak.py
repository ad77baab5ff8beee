#!/usr/bin/env python3
"""Mixed-load generator of the soak run (Python 3 standard library only).

Started by soak.sh once callod and varnod run. It logs in an operator and an
admin, then for the given number of seconds keeps several kinds of traffic
going at once, each on its own thread and keep-alive connection:

  sensor    sensor reads without a session (about 20/s in total)
  drive     drive bursts of 10 commands/s with a pause after each burst
  watchdog  one entry per pause: time from the last drive command until the
            odometry shows the drive stopped (varnod's watchdog; soak.sh gives
            callod a long drive timeout so that only the watchdog can stop it)
  cam0      camera images (about 5/s), with an idle pause now and then so the
            camera is released and attached again
  config    the configuration tree as admin, and the refusal for a guest
  program   program start and stop writes
  progread  program list, output and variable reads while programs run
  userrole  the role of each session key
  login     the logins at the start

Every reply is checked against what that request must answer; a connection
error, a timeout or a wrong status or body counts as a failed request. The
resident memory (VmRSS, VmHWM from /proc) of both daemons is sampled at fixed
intervals and printed as a table while the run goes on; a summary follows at
the end. Exit status 0 when nothing failed and varnod's memory did not grow by
5 % or more after the warm-up (that criterion applies to runs of 120 s and
longer; shorter runs only report the growth); 1 otherwise; 2 for bad usage.

Passwords come from the environment (SOAK_OPERATOR_PASSWORD,
SOAK_ADMIN_PASSWORD), never from the command line.

  soak.py free-ports N      prints N free TCP ports of 127.0.0.1
  soak.py run --url URL --seconds S --varnod-pid P --callod-pid P
              --short NAME.SUFFIX --long NAME.SUFFIX --config-files N
              [--only sensor,drive,cam0,config,userrole,program]
"""

import argparse
import http.client
import json
import math
import os
import socket
import sys
import threading
import time
import urllib.parse

OPERATOR_SID = "soak-op"
ADMIN_SID = "soak-admin"
NOBODY_SID = "soak-nobody"

REQUEST_TIMEOUT = 10.0       # s; a reply that takes longer is a failure
RSS_GROWTH_LIMIT = 5.0       # % growth of varnod's VmRSS after the warm-up
RSS_CRITERION_MIN_RUN = 120  # s; shorter runs only report the growth
WATCHDOG_DEADLINE = 3.0      # s from the last drive command to a stopped drive
PROGRAM_DEADLINE = 10.0      # s for a program to start, print or end
CAMERA_STARVED = 5.0         # s of camera requests without any image is a failure

KINDS = ["login", "sensor", "drive", "watchdog", "cam0", "config",
         "program", "progread", "userrole"]


class Failure(Exception):
    """A reply that is wrong for its request."""


class Stats:
    """Counts, failures and latencies per kind; shared by every thread."""

    def __init__(self, start):
        self.start = start
        self.lock = threading.Lock()
        self.count = {k: 0 for k in KINDS}
        self.failed = {k: 0 for k in KINDS}
        self.latency = {k: [] for k in KINDS}
        self.notes = {"cam0 no new image": 0}
        self.failures = []  # (elapsed s, kind, text), first ones only

    def record(self, kind, seconds, error=None):
        with self.lock:
            self.count[kind] += 1
            self.latency[kind].append(seconds * 1000.0)
            if error is not None:
                self.failed[kind] += 1
                if len(self.failures) < 30:
                    self.failures.append((time.monotonic() - self.start, kind, error))

    def fail(self, kind, error):
        """A failure that is not one request (a check over several)."""
        with self.lock:
            self.failed[kind] += 1
            if len(self.failures) < 30:
                self.failures.append((time.monotonic() - self.start, kind, error))

    def note(self, name):
        with self.lock:
            self.notes[name] = self.notes.get(name, 0) + 1

    def totals(self):
        with self.lock:
            return sum(self.count.values()), sum(self.failed.values())


def percentile(values, fraction):
    """Nearest-rank percentile of a list of numbers (None when empty)."""
    if not values:
        return None
    ordered = sorted(values)
    rank = max(1, math.ceil(fraction * len(ordered)))
    return ordered[rank - 1]


class Client:
    """One keep-alive HTTP connection to varnod, reopened after an error."""

    def __init__(self, host, port, stats):
        self.host = host
        self.port = port
        self.stats = stats
        self.conn = None

    def close(self):
        if self.conn is not None:
            self.conn.close()
            self.conn = None

    def raw(self, method, target, body=None):
        """(status, content type, body bytes); raises OSError or HTTPException."""
        if self.conn is None:
            self.conn = http.client.HTTPConnection(self.host, self.port, timeout=REQUEST_TIMEOUT)
        headers = {}
        if body is not None:
            headers["Content-Type"] = "application/json"
        try:
            self.conn.request(method, target, body=body, headers=headers)
            reply = self.conn.getresponse()
            data = reply.read()
        except (OSError, http.client.HTTPException):
            self.close()
            raise
        if reply.will_close:
            self.close()
        return reply.status, reply.getheader("Content-Type", ""), data

    def call(self, kind, method, target, body=None, check=None):
        """Sends one request, checks it and records it under kind.

        Returns the checker's result (or the body) when the reply is right,
        None when the request failed."""
        began = time.monotonic()
        try:
            status, ctype, data = self.raw(method, target, body)
            result = check(status, ctype, data) if check else data
            error = None
        except Failure as failure:
            result, error = None, "%s %s: %s" % (method, target, failure)
        except (OSError, http.client.HTTPException) as problem:
            result, error = None, "%s %s: %s: %s" % (method, target, type(problem).__name__, problem)
        self.stats.record(kind, time.monotonic() - began, error)
        return result


# ---- reply checks -------------------------------------------------------

def json_body(status, data):
    if status != 200:
        raise Failure("status %d" % status)
    try:
        return json.loads(data.decode("utf-8"))
    except (UnicodeDecodeError, ValueError) as problem:
        raise Failure("body is not JSON (%s): %r" % (problem, data[:80]))


def is_number(value):
    return isinstance(value, (int, float)) and not isinstance(value, bool)


def numbers(count=None):
    def check(status, _ctype, data):
        value = json_body(status, data)
        if not isinstance(value, list) or not all(is_number(v) for v in value):
            raise Failure("expected an array of numbers: %r" % data[:80])
        if count is not None and len(value) != count:
            raise Failure("expected %d numbers, got %d" % (count, len(value)))
        return value
    return check


def booleans(status, _ctype, data):
    value = json_body(status, data)
    if not isinstance(value, list) or not value or not all(isinstance(v, bool) for v in value):
        raise Failure("expected an array of booleans: %r" % data[:80])
    return value


def object_with(**types):
    def check(status, _ctype, data):
        value = json_body(status, data)
        if not isinstance(value, dict):
            raise Failure("expected an object: %r" % data[:80])
        for key, kind in types.items():
            if key not in value or not kind(value[key]):
                raise Failure("member %r missing or of the wrong type: %r" % (key, data[:120]))
        return value
    return check


def charger(number):
    def check(status, ctype, data):
        value = object_with(chargerNumber=is_number, state=lambda v: isinstance(v, str),
                            version=lambda v: isinstance(v, str))(status, ctype, data)
        if value["chargerNumber"] != number:
            raise Failure("chargerNumber %r, expected %d" % (value["chargerNumber"], number))
        return value
    return check


def scan(status, ctype, data):
    value = object_with(seq=is_number, ranges=lambda v: isinstance(v, list),
                        intensities=lambda v: isinstance(v, list))(status, ctype, data)
    if not all(is_number(r) for r in value["ranges"]):
        raise Failure("ranges hold a non-number")
    return value


def empty_ok(status, _ctype, data):
    """A write that answers 200 with an empty body."""
    if status != 200 or data:
        raise Failure("expected 200 and an empty body, got %d %r" % (status, data[:80]))
    return True


def refused_write(status, _ctype, data):
    if status != 400 or data:
        raise Failure("expected 400 and an empty body, got %d %r" % (status, data[:80]))
    return True


def refused_read(status, _ctype, data):
    if status != 200 or data:
        raise Failure("expected 200 and an empty body, got %d %r" % (status, data[:80]))
    return True


def role(expected):
    def check(status, ctype, data):
        value = object_with(role=lambda v: isinstance(v, str))(status, ctype, data)
        if value["role"] != expected:
            raise Failure("role %r, expected %r" % (value["role"], expected))
        return value
    return check


def login_reply(expected):
    def check(status, ctype, data):
        value = object_with(message=lambda v: isinstance(v, str),
                            success=lambda v: isinstance(v, bool))(status, ctype, data)
        if not value["success"] or value["message"] != "Logged in as " + expected:
            raise Failure("login answered %r" % value)
        return value
    return check


def camera(status, ctype, data):
    """'image' for a JPEG, 'none' for the no-new-image answer."""
    if status == 200:
        if not ctype.startswith("image/jpeg"):
            raise Failure("content type %r" % ctype)
        if len(data) < 100 or not data.startswith(b"\xff\xd8") or not data.endswith(b"\xff\xd9"):
            raise Failure("not a complete JPEG (%d bytes)" % len(data))
        return "image"
    if status == 500 and data == b"No camera connected":
        return "none"
    raise Failure("status %d %r" % (status, data[:80]))


def config_tree(files):
    def check(status, _ctype, data):
        tree = json_body(status, data)
        if not isinstance(tree, list) or len(tree) != files:
            raise Failure("expected %d file nodes: %r" % (files, data[:120]))
        ids = []
        for node in tree:
            if not isinstance(node, dict) or not isinstance(node.get("_children"), list):
                raise Failure("file node without children: %r" % node)
            stack = list(node["_children"])
            while stack:
                child = stack.pop()
                if "value" in child:
                    ids.append(child.get("id"))
                else:
                    stack.extend(child.get("_children", []))
        if not ids or sorted(ids) != list(range(1, len(ids) + 1)):
            raise Failure("item ids are not 1..n: %r" % ids)
        return tree
    return check


def program_list(status, ctype, data):
    value = json_body(status, data)
    if not isinstance(value, list) or not all(isinstance(p, dict) and "action" in p for p in value):
        raise Failure("expected an array of program entries: %r" % data[:120])
    return {"%s.%s" % (p.get("name"), p.get("suffix")): p["action"] for p in value}


def lines_of(status, ctype, data):
    value = json_body(status, data)
    if not isinstance(value, list) or not all(isinstance(p, dict) and "value" in p for p in value):
        raise Failure("expected an array of lines: %r" % data[:120])
    return [p["value"] for p in value]


def variables(status, ctype, data):
    value = json_body(status, data)
    if not isinstance(value, list) or not all(isinstance(p, dict) and "name" in p for p in value):
        raise Failure("expected an array of variables: %r" % data[:120])
    return {p["name"]: p.get("value") for p in value}


# ---- traffic ------------------------------------------------------------

class Pacer:
    """Calls at a fixed rate without bursts after a stall."""

    def __init__(self, rate):
        self.period = 1.0 / rate
        self.next = time.monotonic()

    def wait(self, stop):
        now = time.monotonic()
        if self.next < now - self.period:
            self.next = now
        stop.wait(max(0.0, self.next - now))
        self.next += self.period


def query(path, sid=None):
    return path + ("?sid=" + urllib.parse.quote(sid) if sid else "")


def sensor_traffic(client, stop):
    paths = [
        ("/data/odometry", numbers(7)),
        ("/data/bumper", object_with(value=lambda v: isinstance(v, bool))),
        ("/data/distancesensorarray", numbers(9)),
        ("/data/analoginputarray", numbers()),
        ("/data/digitalinputarray", booleans),
        ("/data/powermanagement", object_with(voltage=is_number, batteryType=lambda v: isinstance(v, str))),
        ("/data/charger0", charger(0)),
        ("/data/charger1", charger(1)),
        ("/data/scan0", scan),
    ]
    pacer = Pacer(20)
    index = 0
    while not stop.is_set():
        pacer.wait(stop)
        path, check = paths[index % len(paths)]
        client.call("sensor", "GET", path, check=check)
        index += 1


def odometry_omega(client):
    value = client.call("sensor", "GET", "/data/odometry", check=numbers(7))
    return None if value is None else value[5]


def drive_traffic(client, stats, stop):
    drive = query("/data/omnidrive", OPERATOR_SID)
    sign = 1.0
    while not stop.is_set():
        # A command beyond the speed limit is refused (and stops the drive).
        client.call("drive", "PUT", drive, body=b"[9, 0, 0]", check=refused_write)
        omega = 0.5 * sign
        body = json.dumps([0.1, 0, omega]).encode()
        pacer = Pacer(10)
        last = None
        for _ in range(30):
            pacer.wait(stop)
            if stop.is_set():
                return
            if client.call("drive", "PUT", drive, body=body, check=empty_ok):
                last = time.monotonic()
        if last is None:
            continue
        reported = odometry_omega(client)
        if reported is not None and abs(reported - omega) > 1e-6:
            stats.fail("drive", "odometry omega %r after a burst of %r" % (reported, omega))
        # Pause: the watchdog must stop the drive.
        stopped = None
        while time.monotonic() - last < WATCHDOG_DEADLINE:
            if odometry_omega(client) == 0:
                stopped = time.monotonic() - last
                break
            time.sleep(0.05)
        if stopped is None:
            stats.record("watchdog", time.monotonic() - last,
                         "drive still turning %.1f s after the last command" % WATCHDOG_DEADLINE)
        else:
            stats.record("watchdog", stopped)
        stop.wait(0.5)
        sign = -sign


def camera_traffic(client, stats, stop):
    target = query("/cam0", OPERATOR_SID)
    # Bursts of 40 s, then 12 s without a request: the camera is released
    # after about 10 idle seconds and attached again by the next request.
    while not stop.is_set():
        pacer = Pacer(5)
        burst_end = time.monotonic() + 40
        last_image = time.monotonic()
        while not stop.is_set() and time.monotonic() < burst_end:
            pacer.wait(stop)
            if stop.is_set():
                return
            outcome = client.call("cam0", "GET", target, check=camera)
            now = time.monotonic()
            if outcome == "image":
                last_image = now
            elif outcome == "none":
                stats.note("cam0 no new image")
                if now - last_image > CAMERA_STARVED:
                    stats.fail("cam0", "no image for %.1f s" % (now - last_image))
                    last_image = now
        stop.wait(12)


def config_traffic(client, files, stop):
    while not stop.is_set():
        client.call("config", "GET", query("/data/config", ADMIN_SID), check=config_tree(files))
        client.call("config", "GET", "/data/config", check=refused_read)
        stop.wait(3)


def userrole_traffic(client, stop):
    expected = [(OPERATOR_SID, "operator"), (ADMIN_SID, "admin"), (NOBODY_SID, "guest"), (None, "guest")]
    pacer = Pacer(2)
    index = 0
    while not stop.is_set():
        pacer.wait(stop)
        sid, name = expected[index % len(expected)]
        client.call("userrole", "GET", query("/data/userrole", sid), check=role(name))
        index += 1


def wait_for(client, stop, target, check, condition):
    """Polls target until condition(value) holds; the last value, or None."""
    deadline = time.monotonic() + PROGRAM_DEADLINE
    while time.monotonic() < deadline and not stop.is_set():
        value = client.call("progread", "GET", target, check=check)
        if value is not None and condition(value):
            return value
        time.sleep(0.1)
    return None


def program_traffic(client, stats, stop, short, long):
    toggle = query("/data/startStopProgram", OPERATOR_SID)
    listing = query("/data/program", OPERATOR_SID)

    def body(program):
        name, suffix = program.split(".", 1)
        return json.dumps({"name": name, "suffix": suffix}).encode()

    def expect(condition, text):
        if condition is None and not stop.is_set():
            stats.fail("program", text)
        return condition is not None

    while not stop.is_set():
        # The short program runs to its end by itself.
        if client.call("program", "PUT", toggle, body=body(short), check=empty_ok):
            expect(wait_for(client, stop, "/data/tesselout", lines_of,
                            lambda lines: "short done" in lines),
                   "no 'short done' line from %s" % short)
            expect(wait_for(client, stop, listing, program_list,
                            lambda programs: programs.get(short) == "stopped"),
                   "%s is not listed as stopped after its end" % short)
        # The long one runs until it is stopped.
        if client.call("program", "PUT", toggle, body=body(long), check=empty_ok):
            running = expect(wait_for(client, stop, listing, program_list,
                                      lambda programs: programs.get(long) == "running"),
                             "%s is not listed as running" % long)
            expect(wait_for(client, stop, "/data/tesselout", lines_of,
                            lambda lines: any(line.startswith("tick ") for line in lines)),
                   "no output from %s" % long)
            expect(wait_for(client, stop, "/data/globalvars", variables,
                            lambda names: "ticks" in names),
                   "no variable report from %s" % long)
            stop.wait(1)
            if running and client.call("program", "PUT", toggle, body=body(long), check=empty_ok):
                # Polled even after the deadline: a running program is stopped at the end.
                deadline = time.monotonic() + PROGRAM_DEADLINE
                stopped = False
                while time.monotonic() < deadline and not stopped:
                    programs = client.call("progread", "GET", listing, check=program_list)
                    stopped = programs is not None and programs.get(long) == "stopped"
                    if not stopped:
                        time.sleep(0.1)
                if not stopped:
                    stats.fail("program", "%s still listed as running after the stop" % long)
        stop.wait(2)


# Names of the traffic threads for --only.
TRAFFIC = {sensor_traffic: "sensor", drive_traffic: "drive", camera_traffic: "cam0",
           config_traffic: "config", userrole_traffic: "userrole", program_traffic: "program"}


# ---- memory -------------------------------------------------------------

def memory(pid):
    """(VmRSS, VmHWM, RssAnon) in kB of a process, or None when it is gone."""
    values = {}
    try:
        with open("/proc/%d/status" % pid, encoding="ascii", errors="replace") as status:
            for line in status:
                key, _, rest = line.partition(":")
                if key in ("VmRSS", "VmHWM", "RssAnon"):
                    values[key] = int(rest.split()[0])
    except OSError:
        return None
    if "VmRSS" not in values:
        return None
    return values["VmRSS"], values.get("VmHWM", values["VmRSS"]), values.get("RssAnon", 0)


def kb(value):
    return "gone" if value is None else "%d kB" % value


# ---- main ---------------------------------------------------------------

def login(client, sid, role_name, password):
    body = json.dumps({"role": role_name, "password": password}).encode()
    return client.call("login", "PUT", query("/data/login", sid), body=body,
                       check=login_reply(role_name)) is not None


def run(args):
    url = urllib.parse.urlsplit(args.url)
    host, port = url.hostname, url.port
    seconds = args.seconds
    warmup = min(60.0, seconds * 0.1)
    interval = min(10.0, max(1.0, seconds / 10.0))
    start = time.monotonic()
    stats = Stats(start)

    operator_password = os.environ.get("SOAK_OPERATOR_PASSWORD", "")
    admin_password = os.environ.get("SOAK_ADMIN_PASSWORD", "")
    first = Client(host, port, stats)
    logged_in = (login(first, OPERATOR_SID, "operator", operator_password)
                 and login(first, ADMIN_SID, "admin", admin_password))
    first.close()
    if not logged_in:
        print("soak: login failed: %s" % (stats.failures[-1][2] if stats.failures else "?"), flush=True)
        return 1

    stop = threading.Event()
    jobs = [
        (sensor_traffic, ()),
        (drive_traffic, (stats,)),
        (camera_traffic, (stats,)),
        (config_traffic, (args.config_files,)),
        (userrole_traffic, ()),
        (program_traffic, (stats, stop, args.short, args.long)),
    ]
    if args.only:
        jobs = [job for job in jobs if TRAFFIC[job[0]] in args.only]
    threads = []
    clients = []
    for job, extra in jobs:
        client = Client(host, port, stats)
        clients.append(client)
        if job is program_traffic:
            call_args = (client,) + extra
        else:
            call_args = (client,) + extra + (stop,)
        thread = threading.Thread(target=job, args=call_args, name=job.__name__, daemon=True)
        threads.append(thread)

    print("soak: %d s against %s (warm-up %.0f s, memory every %.0f s)" % (seconds, args.url, warmup, interval),
          flush=True)
    print("%7s %9s %7s %7s %12s %12s %12s %12s" % ("time", "requests", "req/s", "failed",
                                                  "varnod RSS", "varnod HWM", "callod RSS", "callod HWM"),
          flush=True)
    samples = []  # (elapsed, varnod (rss, hwm), callod (rss, hwm))
    last_total, last_time = 0, 0.0

    def sample(elapsed):
        nonlocal last_total, last_time
        varnod, callod = memory(args.varnod_pid), memory(args.callod_pid)
        samples.append((elapsed, varnod, callod))
        total, failed = stats.totals()
        rate = (total - last_total) / (elapsed - last_time) if elapsed > last_time else 0.0
        last_total, last_time = total, elapsed
        print("%6.0fs %9d %7.1f %7d %12s %12s %12s %12s" % (
            elapsed, total, rate, failed,
            kb(varnod and varnod[0]), kb(varnod and varnod[1]),
            kb(callod and callod[0]), kb(callod and callod[1])), flush=True)

    sample(0.0)
    for thread in threads:
        thread.start()
    tick = 1
    while True:
        due = tick * interval
        if due > seconds:
            break
        time.sleep(max(0.0, start + due - time.monotonic()))
        sample(time.monotonic() - start)
        tick += 1
    remaining = start + seconds - time.monotonic()
    if remaining > 0:
        time.sleep(remaining)
    stop.set()
    for thread in threads:
        thread.join(PROGRAM_DEADLINE + REQUEST_TIMEOUT + 5)
    for client in clients:
        client.close()
    if samples[-1][0] < seconds:
        sample(time.monotonic() - start)

    return summary(args, stats, samples, warmup, seconds)


def summary(args, stats, samples, warmup, seconds):
    print("", flush=True)
    print("soak summary: %d s" % seconds)
    print("%-10s %9s %7s %8s %9s %9s" % ("kind", "requests", "failed", "per s", "p50 ms", "p99 ms"))
    for kind in KINDS:
        lat = stats.latency[kind]
        p50, p99 = percentile(lat, 0.50), percentile(lat, 0.99)
        print("%-10s %9d %7d %8.2f %9s %9s" % (
            kind, stats.count[kind], stats.failed[kind], stats.count[kind] / seconds,
            "-" if p50 is None else "%.1f" % p50, "-" if p99 is None else "%.1f" % p99))
    total, failed = stats.totals()
    print("%-10s %9d %7d %8.2f" % ("total", total, failed, total / seconds))
    print("(watchdog: time from the last drive command until the odometry shows the drive stopped)")
    for name, value in sorted(stats.notes.items()):
        print("%s: %d (allowed; a failure after %.0f s without any image)" % (name, value, CAMERA_STARVED))

    reasons = []
    if failed:
        reasons.append("%d failed request(s) or check(s)" % failed)
        print("")
        print("first failures:")
        for elapsed, kind, text in stats.failures:
            print("  %7.1fs %-9s %s" % (elapsed, kind, text))

    print("")
    after_warmup = next((s for s in samples if s[0] >= warmup), samples[-1])
    end = samples[-1]
    print("%-7s %22s %14s %9s %14s %24s" % ("memory", "RSS after warm-up", "RSS at end", "growth",
                                           "peak (VmHWM)", "of which anonymous"))
    for index, name in ((1, "varnod"), (2, "callod")):
        warm, last = after_warmup[index], end[index]
        if warm is None or last is None:
            print("%-7s %s" % (name, "process gone"))
            reasons.append("%s is gone" % name)
            continue
        growth = 100.0 * (last[0] - warm[0]) / warm[0]
        print("%-7s %14s (%4.0fs) %14s %+8.1f%% %14s %24s" % (
            name, kb(warm[0]), after_warmup[0], kb(last[0]), growth, kb(last[1]),
            "%s -> %s" % (kb(warm[2]), kb(last[2]))))
        if name == "varnod" and growth >= RSS_GROWTH_LIMIT:
            if seconds >= RSS_CRITERION_MIN_RUN:
                reasons.append("varnod's RSS grew by %.1f %% after the warm-up (limit %.0f %%)"
                               % (growth, RSS_GROWTH_LIMIT))
            else:
                print("note: varnod's RSS grew by %.1f %%; runs shorter than %d s only report the growth"
                      % (growth, RSS_CRITERION_MIN_RUN))

    print("")
    if reasons:
        print("soak: FAIL: " + "; ".join(reasons), flush=True)
        return 1
    print("soak: PASS", flush=True)
    return 0


def free_ports(count):
    sockets = []
    try:
        for _ in range(count):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.bind(("127.0.0.1", 0))
            sockets.append(s)
        return [s.getsockname()[1] for s in sockets]
    finally:
        for s in sockets:
            s.close()


def main():
    parser = argparse.ArgumentParser(description="Mixed-load generator of the soak run.")
    sub = parser.add_subparsers(dest="command", required=True)
    ports = sub.add_parser("free-ports")
    ports.add_argument("count", type=int)
    runner = sub.add_parser("run")
    runner.add_argument("--url", required=True)
    runner.add_argument("--seconds", type=int, required=True)
    runner.add_argument("--varnod-pid", type=int, required=True)
    runner.add_argument("--callod-pid", type=int, required=True)
    runner.add_argument("--short", required=True)
    runner.add_argument("--long", required=True)
    runner.add_argument("--config-files", type=int, required=True)
    runner.add_argument("--only", type=lambda text: [k for k in text.split(",") if k], default=[],
                        help="comma-separated traffic to run (%s); default all"
                        % ",".join(sorted(TRAFFIC.values())))
    args = parser.parse_args()
    unknown = [k for k in getattr(args, "only", []) if k not in TRAFFIC.values()]
    if unknown:
        parser.error("unknown traffic: %s" % ",".join(unknown))
    if args.command == "free-ports":
        print(" ".join(str(p) for p in free_ports(args.count)))
        return 0
    if args.seconds < 1:
        parser.error("--seconds must be at least 1")
    return run(args)


if __name__ == "__main__":
    sys.exit(main())
