#!/usr/bin/env python3
"""End-to-end benchmark: the same alert work through a peer alert router
(Prometheus Alertmanager, Debian's prometheus-alertmanager) and a local webhook
sink, with notifications per second, latency and memory.

How to run (not part of scripts/test):
    bench/e2e/setup.sh                      # once: installs prometheus-alertmanager
    cmake -S . -B build/rel -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
    cmake --build build/rel --target e2e_sink -j 4
    bench/e2e/run.py [--build build/rel] [--scenarios a,b,c] [--work DIR]

Scenarios:
    a  10k alerts, each its own notification (peer: 10k groups, group_wait 0)
    b  10k alerts in 1k groups with a 1 s window (peer: group_wait 1 s)
    c  100k alerts in 1k groups held in windows that do not fall due during the
       run: memory per pending alert

Every figure is measured from the first post to the last request the sink
received; latency is per alert, from the post of its batch to the arrival of the
notification carrying it. Peak RSS is the process's VmHWM. Everything listens on
127.0.0.1 only; every wait is bounded.
"""
import argparse
import http.client
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))

SCENARIOS = {
    # name: (alerts, groups, window seconds, wait for delivery)
    "a": dict(alerts=10_000, groups=10_000, window=0, deliver=True),
    "b": dict(alerts=10_000, groups=1_000, window=1, deliver=True),
    "c": dict(alerts=100_000, groups=1_000, window=3600, deliver=False),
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
        return int(http_get(self.port, "/_count")[1])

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
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


class Peer:
    """Alertmanager on loopback with a config written for one scenario."""

    def __init__(self, port, sink_port, work, sc):
        self.port = port
        self.dir = os.path.join(work, "peer")
        shutil.rmtree(self.dir, ignore_errors=True)
        os.makedirs(self.dir)
        self.config = os.path.join(self.dir, "alertmanager.yml")
        window = sc["window"]
        with open(self.config, "w") as f:
            f.write(f"""route:
  receiver: sink
  group_by: ['grp']
  group_wait: {window}s
  group_interval: 1h
  repeat_interval: 24h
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
        if self.proc.poll() is not None:
            return False
        try:
            return http_get(self.port, "/-/ready", 1)[0] == 200
        except OSError:
            return False

    def post(self, batch):
        # Full precision: the peer flushes a group at once when an alert's start lies
        # more than group_wait in the past, which a start rounded to the second can.
        t = time.time()
        now = time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(t)) + f".{int(t * 1e6) % 1000000:06d}Z"
        body = json.dumps([{
            "labels": {"alertname": "bench", "grp": f"g{grp}", "seq": str(seq)},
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

    def pid(self):
        return self.proc.pid

    def state_bytes(self):
        return dir_bytes(os.path.join(self.dir, "data"))

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()


def run_scenario(name, system, sink):
    """Posts the scenario's alerts to a started system and measures it."""
    sc = SCENARIOS[name]
    n, groups = sc["alerts"], sc["groups"]
    sink.take()
    pid = system.pid()
    rss_before = proc_status(pid, "VmRSS")
    posted = {}
    work = [(seq, seq % groups) for seq in range(n)]
    t0 = time.time_ns()
    for i in range(0, n, BATCH):
        batch = work[i:i + BATCH]
        at = time.time_ns()
        system.post(batch)
        for seq, _ in batch:
            posted[seq] = at
    t_posted = time.time_ns()
    result = dict(scenario=name, alerts=n, groups=groups, window_s=sc["window"],
                  post_s=(t_posted - t0) / 1e9)
    if sc["deliver"]:
        expected = groups
        wait_until(lambda: sink.count() >= expected, DELIVERY_TIMEOUT, 0.02)
        # Whatever comes after the expected count (a notification sent twice) too.
        time.sleep(max(1.0, sc["window"] + 0.5))
        records = sink.take()
        seen = {}
        lat = []
        last = t0
        for ns, body in records:
            last = max(last, ns)
            for seq in system.alerts_of(body):
                seen[seq] = seen.get(seq, 0) + 1
                if seq in posted:
                    lat.append((ns - posted[seq]) / 1e6)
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
    else:
        time.sleep(2.0)  # let the system settle what it was given
        rss_after = proc_status(pid, "VmRSS")
        result.update(
            notifications=sink.count(),
            rss_before=rss_before,
            rss_after=rss_after,
            rss_per_pending_alert=(rss_after - rss_before) / n,
            state_bytes=system.state_bytes(),
            state_bytes_per_pending_alert=system.state_bytes() / n,
        )
    result["peak_rss"] = proc_status(pid, "VmHWM")
    return result


def fmt(r):
    keys = ["notifications", "alerts_delivered", "alerts_twice", "seconds", "notifications_per_s",
            "p50_ms", "p99_ms", "peak_rss", "rss_per_pending_alert", "state_bytes",
            "state_bytes_per_pending_alert", "post_s"]
    parts = []
    for k in keys:
        if k in r:
            v = r[k]
            parts.append(f"{k}={v:.4g}" if isinstance(v, float) else f"{k}={v}")
    return " ".join(parts)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(ROOT, "build/rel"))
    ap.add_argument("--scenarios", default="a,b,c")
    ap.add_argument("--systems", default="peer")
    ap.add_argument("--work", default=None)
    ap.add_argument("--sink-port", type=int, default=19094)
    ap.add_argument("--peer-port", type=int, default=19093)
    ap.add_argument("--json", default=None, help="also write the results here")
    args = ap.parse_args()

    work = args.work or tempfile.mkdtemp(prefix="tarnvale-e2e-")
    os.makedirs(work, exist_ok=True)
    for p in (args.sink_port, args.peer_port):
        if not port_free(p):
            sys.exit(f"port {p} is in use")
    sink = Sink(os.path.join(args.build, "bench/e2e/e2e_sink"), args.sink_port, work)
    results = []
    try:
        for name in args.scenarios.split(","):
            for sysname in args.systems.split(","):
                if sysname == "peer":
                    system = Peer(args.peer_port, args.sink_port, work, SCENARIOS[name])
                else:
                    sys.exit(f"unknown system {sysname}")
                try:
                    r = run_scenario(name, system, sink)
                finally:
                    system.stop()
                r["system"] = sysname
                results.append(r)
                print(f"{name} {sysname}: {fmt(r)}", flush=True)
    finally:
        sink.stop()
    if args.json:
        with open(args.json, "w") as f:
            json.dump(results, f, indent=1)


if __name__ == "__main__":
    main()
