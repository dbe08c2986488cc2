#!/usr/bin/env python3
"""End-to-end benchmark: the same alert work through a peer alert router
(Prometheus Alertmanager, Debian's prometheus-alertmanager) and a local webhook
sink, with notifications per second, latency and memory.

How to run (not part of scripts/test):
    bench/e2e/setup.sh                      # once: installs prometheus-alertmanager
    cmake -S . -B build/rel -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
    cmake --build build/rel --target e2e_sink e2e_publish e2e_delay_proxy tarnvale -j 4
    bench/e2e/run.py [--build build/rel] [--scenarios a,b,c,d] [--systems peer,ours[,ours=DIR]]
                     [--instances 1,2] [--work DIR] [--json FILE]
    bench/e2e/run.py --scenarios d --systems ours    # d alone, without the peer's reference

The service side starts a private RabbitMQ node (testing/rabbitmq/rabbitmq.sh,
AMQP port 5685) and a PostgreSQL cluster (testing/postgres/postgres.sh, port
25445) in the work directory (--work; by default a fresh one under /tmp; started
by root, PostgreSQL runs as the postgres user, who must be able to enter it),
loads an account and contact groups whose one webhook contact points at the
sink, then runs the built service once per scenario with a fresh state
directory, settings through the environment, and, once every instance has loaded
its data into the shared state, publishes the scenario's messages to the format
queue (e2e_publish).
A system ours=DIR runs the service built in DIR (DIR/cmd/tarnvale/tarnvale), e.g. a
build from before a change, beside the one of --service-build in the same run.
Each result also gives the peak thread count and, at the largest RSS sampled, the RSS
of thread stacks and of the other anonymous memory (the heap).
With --instances 1,2 each scenario runs once with one service process and once
with two, which share the broker and the database, each with its own state
directory (so its own "all" queue) and HTTP port (--http-port, then the next
one), both consuming the format and webhook queues. A run with two instances also
gives each one's share of the work, from its GET /stats at the end of the run: the
format and the webhook deliveries it handled (the counter alert_notification_received
of kind "format" and "http", every try counted), format_by_instance and
webhook_by_instance as first/second, and format_ratio and webhook_ratio, the
second's count over the first's.

Scenarios:
    a  10k alerts, each its own notification (peer: 10k groups, group_wait 0)
    b  10k alerts in 1k groups with a 1 s window (peer: group_wait 1 s)
    c  100k alerts in 1k groups held in windows of a day, which do not fall due
       during the run: memory and state bytes per pending alert (for the service:
       per alert it took off the format queue within --timeout)
    d  one of two instances behind a slow network: 1k alerts published at an even
       pace over 10 s (e2e_publish's RATE), every other one alone in a group of its
       own with a 1 s window (groups 5001..5500), the others each with a notification
       attempt of its own (group 5501), so 1k notifications; always two instances, the
       second reaching the broker (every queue section's MQ_HOST) only through
       e2e_delay_proxy, which holds every chunk either way for 20 to 120 ms. Beside
       the figures of a and b: after_last_post_s, from the last publish to the last
       notification (the aim is 15 s at most); window_p99_ms and attempt_p99_ms, the
       two halves' p99; and from both instances' error logs (the log file with
       "_error" before its last ".") the format deliveries that failed: on their first
       delivery (first_try_failures), all of them per instance
       (send_failures_by_instance), and those whose error is that the shared state
       could not be locked (lock_failures). The peer, which has no slow instance, runs
       the same alerts at the same pace as a plain reference: one at a time, an alert
       with an attempt in a group of its own sent at once (group_wait 0), the others
       with group_wait 1 s; leave it out with --systems ours.

Every figure is measured from the first post to the last request the sink
received; latency is per alert, from the post of its batch to the arrival of the
notification carrying it. Peak RSS is the process's VmHWM. Everything listens on
127.0.0.1 only; every wait is bounded.
"""
import argparse
import http.client
import json
import os
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))

SCENARIOS = {
    # name: (alerts, groups, window seconds, wait for delivery)
    "a": dict(alerts=10_000, groups=10_000, window=0, deliver=True),
    "b": dict(alerts=10_000, groups=1_000, window=1, deliver=True),
    # A window of a day: its second is the next midnight (UTC), past the end of a run.
    "c": dict(alerts=100_000, groups=1_000, window=86400, deliver=False),
    # Half the alerts in groups of a 1 s window, one alert each, the other half each
    # with its notification attempt, interleaved and published evenly over pace_s
    # seconds; two instances, the second reaching the broker through a proxy that
    # holds every chunk for slow_ms (a random time in that range).
    "d": dict(alerts=1_000, groups=500, window=1, deliver=True, attempts=500, pace_s=10.0,
              instances=2, slow_ms=(20, 120), count_failures=True),
}
BATCH = 500
DELIVERY_TIMEOUT = 120.0


def log(*args):
    print(*args, file=sys.stderr, flush=True)


def port_free(port):
    with socket.socket() as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("127.0.0.1", port))
            return True
        except OSError:
            return False


def wait_until(pred, timeout, step=0.05):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if pred():
            return True
        time.sleep(step)
    return False


def http_get(port, path, timeout=5.0):
    with urllib.request.urlopen(f"http://127.0.0.1:{port}{path}", timeout=timeout) as r:
        return r.status, r.read().decode()


def proc_status(pid, field):
    """A memory line of /proc/PID/status in bytes (VmHWM: peak RSS, VmRSS: now)."""
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    return 0


def stack_and_anon_rss(pid):
    """RSS of thread stacks (writable anonymous mappings just above a one-page guard)
    and of the other anonymous mappings (the heap among them), from /proc/PID/smaps."""
    maps, cur = [], None
    try:
        with open(f"/proc/{pid}/smaps") as f:
            for line in f:
                head = line.split()
                if "-" in head[0] and len(head) >= 5 and not head[0].endswith(":"):
                    lo, hi = (int(x, 16) for x in head[0].split("-"))
                    cur = [lo, hi, head[1], head[4] != "0", 0]  # file-backed or not
                    maps.append(cur)
                elif head[0] == "Rss:" and cur is not None:
                    cur[4] = int(head[1]) * 1024
    except OSError:
        return 0, 0
    stacks = anon = 0
    for i, (lo, hi, perm, named, rss) in enumerate(maps):
        if named:
            continue
        prev = maps[i - 1] if i else None
        if perm.startswith("rw") and prev and prev[2] == "---p" and prev[1] == lo and prev[1] - prev[0] == 4096:
            stacks += rss
        else:
            anon += rss
    return stacks, anon


def postgres_can_enter(path):
    """Whether the PostgreSQL server can reach a directory inside path: started by
    root it runs as the postgres user, who needs search permission on every part."""
    if os.geteuid() != 0:
        return True
    return subprocess.run(["runuser", "-u", "postgres", "--", "test", "-x", path],
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=30).returncode == 0


def thread_count(pid):
    try:
        return len(os.listdir(f"/proc/{pid}/task"))
    except OSError:
        return 0


class PeakSampler:
    """Every second: the processes' thread count, and at the largest RSS seen, how much
    of it thread stacks and the other anonymous memory (the heap) were."""

    def __init__(self, pids):
        self.pids, self.peak_threads, self.peak_rss, self.stack_rss, self.anon_rss = pids, 0, 0, 0, 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.wait(1.0):
            threads = sum(thread_count(pid) for pid in self.pids)
            self.peak_threads = max(self.peak_threads, threads)
            rss = sum(proc_status(pid, "VmRSS") for pid in self.pids)
            if rss > self.peak_rss:
                parts = [stack_and_anon_rss(pid) for pid in self.pids]
                self.peak_rss = rss
                self.stack_rss = sum(p[0] for p in parts)
                self.anon_rss = sum(p[1] for p in parts)

    def stop(self):
        self._stop.set()
        self._thread.join(timeout=10)
        return dict(peak_threads=self.peak_threads, stack_rss_at_peak=self.stack_rss,
                    other_anon_rss_at_peak=self.anon_rss)


def percentile(values, p):
    if not values:
        return float("nan")
    v = sorted(values)
    k = min(len(v) - 1, max(0, int(round(p / 100.0 * (len(v) - 1)))))
    return v[k]


def dir_bytes(path):
    total = 0
    for base, _, files in os.walk(path):
        for f in files:
            try:
                total += os.path.getsize(os.path.join(base, f))
            except OSError:
                pass
    return total


def serves(proc, port, path):
    """Whether the process still runs and answers 200 on the path."""
    if proc.poll() is not None:
        return False
    try:
        return http_get(port, path, 1)[0] == 200
    except OSError:
        return False


def end_process(proc, timeout):
    """SIGTERM, then SIGKILL once timeout seconds have passed."""
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


class Sink:
    def __init__(self, binary, port, work):
        self.port = port
        self.out = os.path.join(work, "sink.log")
        self.proc = subprocess.Popen([binary, str(port), self.out, "3600"],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        if not wait_until(self._up, 10):
            self.stop()
            raise RuntimeError("the sink did not start")

    def _up(self):
        try:
            return http_get(self.port, "/_count")[0] == 200
        except OSError:
            return False

    def count(self):
        # A busy sink may drop a control connection now and then: ask again.
        for attempt in range(10):
            try:
                return int(http_get(self.port, "/_count")[1])
            except OSError:
                if attempt == 9:
                    raise
                time.sleep(0.1)

    def take(self):
        """Every request received since the last take: [(arrival ns, body)]."""
        if os.path.exists(self.out):
            os.remove(self.out)
        http_get(self.port, "/_flush", timeout=60)
        records = []
        if os.path.exists(self.out):
            with open(self.out) as f:
                for line in f:
                    ns, _, body = line.rstrip("\n").partition("\t")
                    records.append((int(ns), body))
        return records

    def stop(self):
        end_process(self.proc, 10)


class Peer:
    """Alertmanager on loopback with a config written for one scenario."""

    def __init__(self, port, sink_port, work, sc):
        self.port = port
        self.sc = sc
        self.dir = os.path.join(work, "peer")
        shutil.rmtree(self.dir, ignore_errors=True)
        os.makedirs(self.dir)
        self.config = os.path.join(self.dir, "alertmanager.yml")
        window = sc["window"]
        # An alert that is a notification of its own (alone in its group) goes out at once.
        attempts = """
  routes:
    - receiver: sink
      matchers: ['kind="attempt"']
      group_wait: 0s""" if sc.get("attempts") else ""
        with open(self.config, "w") as f:
            f.write(f"""route:
  receiver: sink
  group_by: ['grp']
  group_wait: {window}s
  group_interval: 1h
  repeat_interval: 24h{attempts}
receivers:
  - name: sink
    webhook_configs:
      - url: http://127.0.0.1:{sink_port}/peer
        send_resolved: false
""")
        self.log = open(os.path.join(self.dir, "alertmanager.out"), "w")
        self.proc = subprocess.Popen(
            ["prometheus-alertmanager", f"--config.file={self.config}",
             f"--storage.path={self.dir}/data", f"--web.listen-address=127.0.0.1:{port}",
             "--cluster.listen-address=", "--log.level=warn"],
            stdout=self.log, stderr=subprocess.STDOUT)
        if not wait_until(self._ready, 30):
            self.stop()
            raise RuntimeError("alertmanager did not become ready; see " + self.log.name)
        self.conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)

    def _ready(self):
        return serves(self.proc, self.port, "/-/ready")

    def publish(self, work):
        """Posts (seq, group) pairs in batches, or one at a time at the scenario's pace;
        the post time of each seq."""
        posted = {}
        pace = self.sc.get("pace_s")
        step = 1 if pace else BATCH
        start = time.monotonic()
        for i in range(0, len(work), step):
            if pace:
                wait = start + i * pace / len(work) - time.monotonic()
                if wait > 0:
                    time.sleep(wait)
            batch = work[i:i + step]
            at = time.time_ns()
            self.post(batch)
            for seq, _ in batch:
                posted[seq] = at
        return posted

    def settled(self, timeout):
        return True

    def taken(self, n):
        """How many of the n posted alerts the system holds."""
        return n

    def shares(self):
        return {}

    def post(self, batch):
        # Full precision: the peer flushes a group at once when an alert's start lies
        # more than group_wait in the past, which a start rounded to the second can.
        t = time.time()
        now = time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(t)) + f".{int(t * 1e6) % 1000000:06d}Z"
        body = json.dumps([{
            # A group of None: the alert is a notification of its own.
            "labels": {"alertname": "bench", "grp": f"g{grp}", "seq": str(seq)} if grp is not None
                      else {"alertname": "bench", "grp": f"a{seq}", "kind": "attempt", "seq": str(seq)},
            "annotations": {"summary": f"alert {seq}"},
            "startsAt": now,
        } for seq, grp in batch]).encode()
        self.conn.request("POST", "/api/v2/alerts", body, {"Content-Type": "application/json"})
        r = self.conn.getresponse()
        r.read()
        if r.status != 200:
            raise RuntimeError(f"alertmanager answered {r.status}")

    @staticmethod
    def alerts_of(body):
        return [int(a["labels"]["seq"]) for a in json.loads(body)["alerts"]]

    def pids(self):
        return [self.proc.pid]

    def state_bytes(self):
        return dir_bytes(os.path.join(self.dir, "data"))

    def stop(self):
        end_process(self.proc, 15)
        self.log.close()


class Services:
    """The broker and the database of the run, on ports of the benchmark's own."""

    def __init__(self, work, amqp_port, pg_port):
        self.rmq = os.path.join(work, "rabbitmq")
        self.pg = os.path.join(work, "postgres")
        self.amqp_port, self.pg_port = amqp_port, pg_port
        self.env = dict(os.environ, TARNVALE_PG_LEASE=str(os.getpid()))
        log(f"starting RabbitMQ on 127.0.0.1:{amqp_port} and PostgreSQL on 127.0.0.1:{pg_port}")
        subprocess.run([os.path.join(ROOT, "testing/rabbitmq/rabbitmq.sh"), "start-private", self.rmq,
                        str(amqp_port), str(amqp_port + 20000), str(amqp_port - 1300),
                        "tarnvale-e2e@localhost"], check=True, timeout=300)
        try:
            subprocess.run([os.path.join(ROOT, "testing/postgres/postgres.sh"), "start", self.pg,
                            str(pg_port)], check=True, timeout=300, env=self.env,
                           stdout=subprocess.DEVNULL)
        except BaseException:
            self.stop()
            raise
        self.dsn = (f"postgres://tarnvale@127.0.0.1:{pg_port}/tarnvale"
                    "?sslmode=disable&connect_timeout=1")

    def psql(self, sql):
        subprocess.run(["/usr/lib/postgresql/15/bin/psql", "-X", "-q", "-v", "ON_ERROR_STOP=1",
                        "-h", "127.0.0.1", "-p", str(self.pg_port), "-U", "tarnvale", "-d", "tarnvale"],
                       input=sql.encode(), check=True, timeout=120, stdout=subprocess.DEVNULL)

    def queue_depth(self, queue):
        out = subprocess.run([os.path.join(ROOT, "testing/rabbitmq/rabbitmq.sh"), "ctl", self.rmq,
                              "-q", "list_queues", "name", "messages", "--no-table-headers"],
                             capture_output=True, text=True, timeout=90).stdout
        for line in out.splitlines():
            f = line.split()
            if len(f) == 2 and f[0] == queue:
                return int(f[1])
        return None

    def purge(self, queue):
        """Drops what an earlier scenario left in a queue (a queue not there yet is fine)."""
        self._queue_op("purge_queue", queue)

    def delete(self, queue):
        self._queue_op("delete_queue", queue)

    def _queue_op(self, op, queue):
        subprocess.run([os.path.join(ROOT, "testing/rabbitmq/rabbitmq.sh"), "ctl", self.rmq,
                        "-q", op, queue], timeout=90,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def stop(self):
        subprocess.run([os.path.join(ROOT, "testing/rabbitmq/rabbitmq.sh"), "stop", self.rmq],
                       timeout=120)
        subprocess.run([os.path.join(ROOT, "testing/postgres/postgres.sh"), "stop", self.pg,
                        str(self.pg_port)], timeout=120, env=self.env, stdout=subprocess.DEVNULL)


# Contact groups of each scenario: the first identifier (the window is the scenario's).
OUR_GROUPS = {"a": 1, "b": 1001, "c": 3001, "d": 5001}
# The one contact group (window 0) of a scenario's alerts that come with their own
# notification attempt, where they are not all in OUR_GROUPS (as scenario a's are).
OUR_ATTEMPT_GROUPS = {"d": 5501}
# Alert and notification attempt identifiers of a scenario start past this, so that
# they meet none of the earlier scenarios' in the database.
ID_BASE = {"d": 1_000_000}
# The shared-state keys an alert is formatted from: once each is on disk, an instance
# has loaded its data.
READY_KEYS = ("accounts", "contact_groups", "rulesets", "maintenances", "sms_providers")
FORMAT_QUEUE = "brevanto.tovi.format"
# Each instance's own state queue is this name, ".", and its instance identifier.
STATE_QUEUE = "brevanto.tarnvale.state"
WEBHOOK_QUEUE = "brevanto.tovi.http"


def load_fixtures(services, sink_port):
    rows = ["INSERT INTO accounts (account_id, account_name, account_timezone, account_url, status)"
            " VALUES (1, 'bench', 'UTC', 'https://bench.example', 'active') ON CONFLICT DO NOTHING;"]
    info = json.dumps({"url": f"http://127.0.0.1:{sink_port}/ours"})
    ranges = []  # (first, count, window)
    for name, first in OUR_GROUPS.items():
        sc = SCENARIOS[name]
        ranges.append((first, 1 if name == "a" else sc["groups"], sc["window"]))
    for name, first in OUR_ATTEMPT_GROUPS.items():
        ranges.append((first, 1, 0))
    for first, count, window in ranges:
        rows.append(
            "INSERT INTO contact_groups (contact_group_id, account_id, agg_window)"
            f" SELECT g, 1, {window} FROM generate_series({first}, {first + count - 1}) g"
            " ON CONFLICT DO NOTHING;")
        rows.append(
            "INSERT INTO contact_group_custom_contacts"
            " (contact_group_id, custom_contact_id, contact_method, contact_info)"
            f" SELECT g, 1, 'http', '{info}' FROM generate_series({first}, {first + count - 1}) g"
            " ON CONFLICT DO NOTHING;")
    services.psql("\n".join(rows))


# A format delivery's failure in the error log, and the error of one that could not
# lock the shared state.
FORMAT_SEND_ERROR = "unable to send alert formatting delivery message"
FORMAT_LOCK_ERROR = "unable to lock shared state"


def error_log_of(log_file):
    """The error log of a log file setting: "_error" before the last "." of the path, as
    the service names it (a path without a "." is the error log itself)."""
    stem, dot, ext = log_file.rpartition(".")
    return f"{stem}_error.{ext}" if dot else log_file


def log_entry(line):
    """An error log line's message followed by its error's text, and its fields (a dict).
    A line is "<time> [<LEVEL>] <service>: <message> <error> <fields JSON>", or a JSON
    object with "message", "error" and "data"."""
    line = line.strip()
    if line.startswith("{"):
        try:
            e = json.loads(line)
        except ValueError:
            return "", {}
        err = e.get("error")
        data = e.get("data")
        return (f"{e.get('message', '')} {err if isinstance(err, str) else json.dumps(err)}",
                data if isinstance(data, dict) else {})
    _, sep, rest = line.partition("] ")
    _, sep2, rest = rest.partition(": ")
    if not sep or not sep2:
        return "", {}
    # The fields are the last JSON object of the line, the error (text or JSON) before it.
    at = rest.rfind(" {")
    while at >= 0:
        try:
            fields = json.loads(rest[at + 1:])
            if isinstance(fields, dict):
                return rest[:at], fields
        except ValueError:
            pass
        at = rest.rfind(" {", 0, at)
    return rest, {}


def format_send_errors(path):
    """(error text, whether the delivery had been delivered before) for each format
    delivery the error log at path says failed."""
    out = []
    try:
        with open(path, errors="replace") as f:
            for line in f:
                if FORMAT_SEND_ERROR not in line:
                    continue
                head, fields = log_entry(line)
                if not head.startswith(FORMAT_SEND_ERROR):
                    continue
                delivery = fields.get("delivery")
                again = isinstance(delivery, dict) and bool(delivery.get("Redelivered"))
                out.append((head[len(FORMAT_SEND_ERROR):], again))
    except OSError as e:
        log(f"cannot read {path}: {e}")
    return out


def stat_sum(stats, metric, kind):
    """The sum of a counter of the metric registry over its tags (accounts among them),
    for one kind: keys are "<metric>|ST[<tag>:<value>,...]"."""
    total = 0
    for key, v in stats.items():
        name, _, tags = key.partition("|")
        if name != metric or f"kind:{kind}," not in tags.replace("]", ","):
            continue
        if isinstance(v, dict) and isinstance(v.get("_value"), (int, float)):
            total += v["_value"]
    return total


def ratio_of(counts):
    """The second instance's count over the first's."""
    return counts[1] / counts[0] if len(counts) > 1 and counts[0] else float("nan")


class DelayProxy:
    """e2e_delay_proxy in front of the broker: every chunk either way waits a random
    time between min_ms and max_ms."""

    def __init__(self, build, target, min_ms, max_ms, work):
        self.err = open(os.path.join(work, "delay_proxy.out"), "w")
        # Its standard input is a pipe: should the driver die, the proxy ends with it.
        self.proc = subprocess.Popen([os.path.join(build, "bench/e2e/e2e_delay_proxy"), target,
                                      str(min_ms), str(max_ms)],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.err)
        ready, _, _ = select.select([self.proc.stdout], [], [], 10)
        line = self.proc.stdout.readline().decode().strip() if ready else ""
        if not line.startswith("127.0.0.1:"):
            self.stop()
            raise RuntimeError("the delay proxy did not start; see " + self.err.name)
        self.address = line

    def stop(self):
        if self.proc.stdin:
            try:
                self.proc.stdin.close()
            except OSError:
                pass
            self.proc.stdin = None
        end_process(self.proc, 10)
        if self.proc.stdout:
            self.proc.stdout.close()
            self.proc.stdout = None
        self.err.close()


class Ours:
    """The built service, one or more instances, with their settings in the environment."""

    def __init__(self, build, service_build, services, http_port, work, name, extra_env,
                 instances=1):
        self.name = name
        self.sc = SCENARIOS[name]
        self.id_base = ID_BASE.get(name, 0)
        self.services = services
        self.build = build
        for q in (FORMAT_QUEUE, WEBHOOK_QUEUE):
            services.purge(q)
        self.dir = os.path.join(work, "ours")
        shutil.rmtree(self.dir, ignore_errors=True)
        os.makedirs(self.dir)
        self.procs, self.outs, self.states, self.ports, self.logs = [], [], [], [], []
        self.proxy = None
        try:
            broker = f"127.0.0.1:{services.amqp_port}"
            for i in range(instances):
                host = broker
                if i == 1 and self.sc.get("slow_ms"):
                    self.proxy = DelayProxy(build, broker, *self.sc["slow_ms"], self.dir)
                    host = self.proxy.address
                self._start(service_build, os.path.join(self.dir, f"i{i}") if instances > 1
                            else self.dir, http_port + i, extra_env, host)
            for proc, port in zip(self.procs, self.ports):
                if not wait_until(lambda: serves(proc, port, "/health"), 60, 0.1):
                    raise RuntimeError("the service did not become healthy; see " + self.dir)
            # Healthy is not yet ready: an instance loads its data into the shared state
            # after it starts, and an alert taken before that fails and comes back later.
            # The run starts once every instance has the data an alert needs, as the
            # peer's starts once it answers /-/ready.
            for state in self.states:
                if not wait_until(lambda: all(os.path.exists(os.path.join(state, k))
                                              for k in READY_KEYS), 60, 0.1):
                    raise RuntimeError("the service did not load its data; see " + self.dir)
        except BaseException:
            self.stop()
            raise

    def _start(self, service_build, d, http_port, extra_env, mq_host):
        os.makedirs(d, exist_ok=True)
        state = os.path.join(d, "state")
        svc = "BREVANTO_SERVICE_TARNVALE_"
        env = dict(os.environ)
        for section in ("STATE", "FORMAT", "EMAIL", "SMS", "WEBHOOK", "SLACK", "PAGERDUTY", "VICTOROPS"):
            env[f"{svc}{section}_MQ_HOST"] = mq_host
            env[f"{svc}{section}_MQ_USER"] = "tarnvale"
            env[f"{svc}{section}_MQ_PASSWORD"] = "tarnvale-test"
        env["BREVANTO_DB_CONNECTION"] = self.services.dsn
        env[svc + "LOG_FILE"] = os.path.join(d, "tarnvale.log")
        self.logs.append(env[svc + "LOG_FILE"])
        env[svc + "STATE_PATH"] = state
        env[svc + "STATS_FILE"] = os.path.join(d, "tarnvale_stats.json")
        env[svc + "SERVER_ADDRESS"] = f"127.0.0.1:{http_port}"
        env.update(extra_env)
        if extra_env.get(svc + "LOG_FILE"):
            self.logs[-1] = extra_env[svc + "LOG_FILE"]
        out = open(os.path.join(d, "tarnvale.out"), "w")
        self.outs.append(out)
        self.procs.append(subprocess.Popen([os.path.join(service_build, "cmd/tarnvale/tarnvale")],
                                           env=env, stdout=out, stderr=subprocess.STDOUT))
        self.states.append(state)
        self.ports.append(http_port)

    def publish(self, work):
        first = OUR_GROUPS[self.name]
        bodies = os.path.join(self.dir, "bodies.jsonl")
        with open(bodies, "w") as f:
            for seq, grp in work:
                # A group of None: the alert comes with its notification attempt.
                if self.name == "a":
                    group = first
                elif grp is None:
                    group = OUR_ATTEMPT_GROUPS[self.name]
                else:
                    group = first + grp
                alert_id = self.id_base + seq + 1
                msg = {"account_id": 1,
                       "contact_group_id": group,
                       "alerts": [{"alert_id": alert_id, "case_id": str(alert_id), "priority": 2,
                                   "display_name": f"alert {seq}", "event_criteria_id": 3,
                                   "target": f"host{grp if grp is not None else seq}",
                                   "metric_name": "cpu", "value": 91.5}]}
                if self.name == "a" or grp is None:
                    msg["notification_attempt_id"] = alert_id
                f.write(json.dumps(msg) + "\n")
        times = os.path.join(self.dir, "published.txt")
        cmd = [os.path.join(self.build, "bench/e2e/e2e_publish"),
               f"127.0.0.1:{self.services.amqp_port}", bodies, times]
        if self.sc.get("pace_s"):
            cmd.append(f"{len(work) / self.sc['pace_s']:g}")
        subprocess.run(cmd, check=True, timeout=600)
        with open(times) as f:
            at = [int(line) for line in f if line.strip()]
        return {seq: at[i] for i, (seq, _) in enumerate(work) if i < len(at)}

    def settled(self, timeout):
        """Waits until the service has taken every message off the format queue."""
        return wait_until(lambda: self.services.queue_depth(FORMAT_QUEUE) == 0, timeout, 1.0)

    def taken(self, n):
        depth = self.services.queue_depth(FORMAT_QUEUE)
        return n - depth if depth is not None else n

    def alerts_of(self, body):
        return [int(a["alert_id"]) - 1 - self.id_base for a in (json.loads(body).get("alerts") or [])]

    def shares(self):
        """Each instance's format and webhook deliveries handled so far (from its /stats),
        with two or more instances; none with one."""
        if len(self.ports) < 2:
            return {}
        fmt_counts, hook_counts = [], []
        for port in self.ports:
            try:
                stats = json.loads(http_get(port, "/stats", timeout=10)[1])
            except (OSError, ValueError) as e:
                log(f"{self.name}: /stats of 127.0.0.1:{port}: {e}")
                stats = {}
            fmt_counts.append(stat_sum(stats, "alert_notification_received", "format"))
            hook_counts.append(stat_sum(stats, "alert_notification_received", "http"))
        return dict(format_by_instance=fmt_counts, webhook_by_instance=hook_counts,
                    format_ratio=ratio_of(fmt_counts), webhook_ratio=ratio_of(hook_counts))

    def failures(self):
        """Format deliveries that failed, from the instances' error logs (read once they
        have stopped, so that every entry is written): those on their first delivery, all
        of them per instance, and those of them that had not locked the shared state."""
        per, lock, first = [], 0, 0
        for path in dict.fromkeys(self.logs):  # once each, should a setting share one
            n = 0
            for err, redelivered in format_send_errors(error_log_of(path)):
                n += 1
                lock += FORMAT_LOCK_ERROR in err
                first += not redelivered
            per.append(n)
        return dict(first_try_failures=first, send_failures_by_instance=per, lock_failures=lock)

    def pids(self):
        return [p.pid for p in self.procs]

    def state_bytes(self):
        """One instance's copy of the state (every instance holds the whole of it)."""
        return max((dir_bytes(d) for d in self.states), default=0)

    def stop(self):
        for p in self.procs:
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
        for p in self.procs:
            end_process(p, 30)
        for out in self.outs:
            out.close()
        if self.proxy:
            self.proxy.stop()
        # An instance's state queue outlives it at the broker and would take every state
        # message of the runs after it (each filing republishes its whole window: gigabytes
        # over the scenarios), slowing the broker for the systems measured later.
        for state in self.states:
            try:
                with open(os.path.join(state, "instance_id")) as f:
                    instance = f.read().strip()
            except OSError:
                continue
            if instance:
                self.services.delete(f"{STATE_QUEUE}.{instance}")


def scenario_work(sc):
    """The scenario's alerts as (seq, group) pairs in the order they are posted; a group
    of None is an alert that comes with a notification attempt of its own. With
    attempts, every other alert is one of those, and the others each have a group."""
    n, groups = sc["alerts"], sc["groups"]
    if not sc.get("attempts"):
        return [(seq, seq % groups) for seq in range(n)]
    return [(seq, seq // 2 if seq % 2 == 0 else None) for seq in range(n)]


def run_scenario(name, system, sink):
    """Posts the scenario's alerts to a started system and measures it."""
    sc = SCENARIOS[name]
    n, groups = sc["alerts"], sc["groups"]
    sink.take()
    pids = system.pids()
    rss_before = sum(proc_status(pid, "VmRSS") for pid in pids)
    sampler = PeakSampler(pids)
    work = scenario_work(sc)
    own = {seq for seq, grp in work if grp is None}
    t0 = time.time_ns()
    posted = system.publish(work)
    if posted:
        t0 = min(t0, min(posted.values()))
    t_posted = time.time_ns()
    result = dict(scenario=name, alerts=n, groups=groups, window_s=sc["window"],
                  post_s=(t_posted - t0) / 1e9)
    if sc["deliver"]:
        expected = groups + sc.get("attempts", 0)
        end = time.monotonic() + DELIVERY_TIMEOUT
        if not wait_until(lambda: sink.count() >= expected, DELIVERY_TIMEOUT, 0.02):
            log(f"{name}: {sink.count()} of {expected} notifications within {DELIVERY_TIMEOUT:g} s")
        # Then until the sink has been quiet for longer than a window: a system may send
        # more notifications than groups (or one twice), and those count too.
        quiet = max(1.5, sc["window"] + 1.5)
        last_count, last_change = sink.count(), time.monotonic()
        while time.monotonic() < end and time.monotonic() - last_change < quiet:
            time.sleep(0.1)
            c = sink.count()
            if c != last_count:
                last_count, last_change = c, time.monotonic()
        records = sink.take()
        seen = {}
        lat, lat_window, lat_own = [], [], []
        last = t0
        for ns, body in records:
            last = max(last, ns)
            for seq in system.alerts_of(body):
                seen[seq] = seen.get(seq, 0) + 1
                if seq in posted:
                    ms = (ns - posted[seq]) / 1e6
                    lat.append(ms)
                    (lat_own if seq in own else lat_window).append(ms)
        span = (last - t0) / 1e9
        result.update(
            notifications=len(records),
            alerts_delivered=len(seen),
            alerts_twice=sum(1 for c in seen.values() if c > 1),
            seconds=span,
            notifications_per_s=len(records) / span if span > 0 else 0.0,
            alerts_per_s=len(seen) / span if span > 0 else 0.0,
            p50_ms=percentile(lat, 50),
            p99_ms=percentile(lat, 99),
        )
        if sc.get("pace_s"):
            # A paced run: how long after the last post the last notification came.
            result["after_last_post_s"] = (last - max(posted.values(), default=t0)) / 1e9
        if own:
            result.update(window_p99_ms=percentile(lat_window, 99), attempt_p99_ms=percentile(lat_own, 99))
    else:
        if not system.settled(DELIVERY_TIMEOUT):
            log(f"{name}: not every alert taken within {DELIVERY_TIMEOUT:g} s")
        time.sleep(2.0)  # let the system settle what it was given
        rss_after = sum(proc_status(pid, "VmRSS") for pid in pids)
        pending = max(1, system.taken(n))
        state = system.state_bytes()
        result.update(
            notifications=sink.count(),
            pending=pending,
            seconds=(time.time_ns() - t0) / 1e9,
            rss_before=rss_before,
            rss_after=rss_after,
            rss_per_pending_alert=(rss_after - rss_before) / pending,
            state_bytes=state,
            state_bytes_per_pending_alert=state / pending,
        )
    # The largest process's peak (with several instances, each holds the whole state).
    result["peak_rss"] = max(proc_status(pid, "VmHWM") for pid in pids)
    result.update(sampler.stop())
    result.update(system.shares())
    return result


def fmt(r):
    keys = ["pending", "notifications", "alerts_delivered", "alerts_twice", "seconds", "notifications_per_s",
            "after_last_post_s", "p50_ms", "p99_ms", "window_p99_ms", "attempt_p99_ms",
            "first_try_failures", "send_failures_by_instance", "lock_failures",
            "peak_rss", "rss_per_pending_alert", "state_bytes",
            "state_bytes_per_pending_alert", "post_s", "peak_threads", "stack_rss_at_peak",
            "other_anon_rss_at_peak", "format_by_instance", "format_ratio", "webhook_by_instance",
            "webhook_ratio"]
    parts = []
    for k in keys:
        if k in r:
            v = r[k]
            if isinstance(v, float):
                parts.append(f"{k}={v:.4g}")
            elif isinstance(v, list):
                parts.append(f"{k}=" + "/".join(str(x) for x in v))
            else:
                parts.append(f"{k}={v}")
    return " ".join(parts)


def ratios(results):
    """Ours divided by the peer's, per scenario, for the figures both have."""
    out = []
    by = {(r["scenario"], r["system"]): r for r in results}
    for name in SCENARIOS:
        p = by.get((name, "peer"))
        for o in results:
            if not p or o["scenario"] != name or o["system"] == "peer":
                continue
            row = {"scenario": name, "system": o["system"]}
            for k in ("notifications_per_s", "p50_ms", "p99_ms", "peak_rss", "rss_per_pending_alert"):
                if k in o and k in p and p[k]:
                    row[k] = o[k] / p[k]
            out.append(row)
    return out


def main():
    global DELIVERY_TIMEOUT
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(ROOT, "build/rel"),
                    help="build directory with bench/e2e/e2e_sink and e2e_publish")
    ap.add_argument("--service-build", default=None,
                    help="build directory with cmd/tarnvale/tarnvale (default: --build)")
    ap.add_argument("--scenarios", default="a,b,c")
    ap.add_argument("--systems", default="peer,ours")
    ap.add_argument("--instances", default="1",
                    help="service instances per run, a list: 1,2 runs each scenario with one, then two")
    ap.add_argument("--work", default=None)
    ap.add_argument("--sink-port", type=int, default=19094)
    ap.add_argument("--peer-port", type=int, default=19093)
    ap.add_argument("--http-port", type=int, default=19086)
    ap.add_argument("--amqp-port", type=int, default=5685)
    ap.add_argument("--pg-port", type=int, default=25445)
    ap.add_argument("--set", action="append", default=[], metavar="VAR=VALUE",
                    help="an environment setting for the service (repeatable), e.g. "
                         "BREVANTO_SERVICE_TARNVALE_FORMAT_MQ_MAX_WORKERS=16")
    ap.add_argument("--timeout", type=float, default=DELIVERY_TIMEOUT,
                    help="seconds to wait for a scenario's notifications")
    ap.add_argument("--json", default=None, help="also write the results here")
    args = ap.parse_args()
    DELIVERY_TIMEOUT = args.timeout
    extra_env = {}
    for kv in args.set:
        k, sep, v = kv.partition("=")
        if not sep or not k:
            sys.exit(f"--set {kv}: not VAR=VALUE")
        extra_env[k] = v

    systems = args.systems.split(",")
    instances = [int(n) for n in args.instances.split(",")]
    if any(n < 1 for n in instances):
        sys.exit("--instances: each count must be at least 1")
    scenarios = args.scenarios.split(",")
    for name in scenarios:
        if name not in SCENARIOS:
            sys.exit(f"unknown scenario {name}")
    # (label, service build or None): the peer, the service of --service-build, others.
    kinds = []
    for sysname in systems:
        if sysname in ("peer", "ours"):
            kinds.append((sysname, None))
        elif sysname.startswith("ours="):
            # Another build of the service, e.g. before a change: ours=DIR.
            d = sysname[len("ours="):]
            kinds.append(("ours@" + os.path.basename(os.path.normpath(d)), d))
        else:
            sys.exit(f"unknown system {sysname}")
    if args.work:
        work = os.path.abspath(args.work)
        os.makedirs(work, exist_ok=True)
    else:
        # mkdtemp makes it 0700, which the postgres user could not enter.
        work = tempfile.mkdtemp(prefix="tarnvale-e2e-")
        os.chmod(work, 0o711)
    uses_db = any(x == "ours" or x.startswith("ours=") for x in systems)
    if uses_db and not postgres_can_enter(work):
        sys.exit(f"--work {work}: the postgres user, as which PostgreSQL runs, cannot enter it "
                 "(a directory on its path is closed to others); give one it can, e.g. under /tmp")
    log(f"work directory {work}")
    ports = [args.sink_port, args.peer_port, args.amqp_port, args.pg_port]
    most = max(instances + [SCENARIOS[name].get("instances", 1) for name in scenarios])
    ports += [args.http_port + i for i in range(most)]
    for p in ports:
        if not port_free(p):
            sys.exit(f"port {p} is in use")
    service_build = args.service_build or args.build
    sink = Sink(os.path.join(args.build, "bench/e2e/e2e_sink"), args.sink_port, work)
    services = None
    results = []
    try:
        if uses_db:
            services = Services(work, args.amqp_port, args.pg_port)
            load_fixtures(services, args.sink_port)
        for name in scenarios:
            sc = SCENARIOS[name]
            runs = []
            for tag, build in kinds:
                if tag == "peer":
                    runs.append(("peer", 1, None))
                else:
                    # A scenario of a set number of instances runs once with them.
                    counts = [sc["instances"]] if "instances" in sc else instances
                    runs += [(tag if n == 1 else f"{tag} x{n}", n, build) for n in counts]
            for label, n, build in runs:
                if label == "peer":
                    system = Peer(args.peer_port, args.sink_port, work, sc)
                else:
                    system = Ours(args.build, build or service_build, services,
                                  args.http_port, work, name, extra_env, n)
                try:
                    r = run_scenario(name, system, sink)
                finally:
                    system.stop()
                if label != "peer" and sc.get("count_failures"):
                    r.update(system.failures())
                r["system"] = label
                r["instances"] = n
                results.append(r)
                print(f"{name} {label}: {fmt(r)}", flush=True)
    finally:
        sink.stop()
        if services:
            services.stop()
    rs = ratios(results)
    for r in rs:
        print(f"{r['scenario']} {r['system']}/peer: " +
              " ".join(f"{k}={v:.3g}" for k, v in r.items() if k not in ("scenario", "system")),
              flush=True)
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"results": results, "ratios": rs}, f, indent=1)


if __name__ == "__main__":
    main()
