#!/usr/bin/env python3
"""The real `core` process driven from outside, against reference programs in the same run.

`core` is started as scripts/run.sh starts it: scripts/run_core.py listens on a control socket, starts
`core` pointed at it and drives it over the control link (startLog, initZarth, setupConfig,
startListener) with a configuration file this script writes (a mixed port, the DNS listener with one
dnsmasq upstream, two port forwards, rules ending in MATCH,DIRECT). A second `core` started the same
way under `taskset -c P` (P the first processor of this script's mask) serves DNS only, for the
one-processor figure.

Every measurement is taken in rounds; within a round each road runs once, one after the other (the
order reversed every other round), so that the machine's load falls on every road alike. A ratio is
the median of the rounds' ratios; rates and latencies beside it are medians of the rounds.

  requests   `mixed_bench drive` (compiled, one blocking client thread per connection in flight): HTTP
             proxy requests and SOCKS5 CONNECTs, a fresh connection per request, to the drive's own
             origin; core's mixed port against tinyproxy, microsocks and v2ray (HTTP and SOCKS inbounds
             to a freedom outbound); 8 and 64 clients.
  dispatch   wrk with `Connection: close` (a fresh connection per request) through core's port forward
             to nginx, against `socat TCP-LISTEN:...,fork,reuseaddr` and v2ray's dokodemo-door.
  throughput iperf3, one stream, through core's port forward, straight to the server, through a plain
             relay (`relay_bench plain`, two blocking threads per connection) and v2ray's dokodemo-door.
  dns        dnsperf (per-query latencies from -v) against core's DNS listener (cached answers, one
             dnsmasq upstream) and against that dnsmasq answering from its cache; core on all
             processors and core under `taskset -c P`; dnsperf runs on the mask's other processors.

Futex calls and context switches of each serving process are counted over each measurement with
`perf stat -e syscalls:sys_enter_futex,context-switches -p PID`; where the tracepoint cannot be
opened, context switches come from /proc/PID/task/*/status and futex calls from `strace -c -f -e
futex` (which slows the process it traces; the script says which it used).

`--cpus LIST` (taskset's list form, e.g. 0-2) pins every process of the run to those processors: core
(its loops then number as many), the references, the load tools and the counters. The one-processor
core then runs on the first processor of the list and dnsperf on the others.

Usage: bench/process_bench.py --build build/bench [--core PATH] [--rounds 5] [--seconds 2] [--transfer-seconds 3]
       [--dns-seconds 2] [--clients 8,64] [--only requests,dispatch,throughput,dns] [--cpus LIST]
"""
import argparse
import json
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
DNS_NAME = "cached.bench.test"
DNS_ADDR = "192.0.2.10"

started = []  # every process this script started, stopped at exit by its own id


def parse_cpus(text):
    """Processor numbers from a list such as "0-2,5"."""
    cpus = set()
    for part in text.split(","):
        lo, dash, hi = part.strip().partition("-")
        if not lo.isdigit() or (dash and not hi.isdigit()) or int(hi or lo) < int(lo):
            raise ValueError(text)
        cpus.update(range(int(lo), int(hi or lo) + 1))
    return sorted(cpus)


def cpu_text(cpus):
    """The shortest list form of sorted processor numbers."""
    parts, i = [], 0
    while i < len(cpus):
        j = i
        while j + 1 < len(cpus) and cpus[j + 1] == cpus[j] + 1:
            j += 1
        parts.append(str(cpus[i]) if i == j else f"{cpus[i]}-{cpus[j]}")
        i = j + 1
    return ",".join(parts)


def log(msg):
    print(msg, flush=True)


def die(msg):
    print(f"process_bench: {msg}", file=sys.stderr, flush=True)
    sys.exit(1)


def free_port():
    """A port free for both TCP and UDP on 127.0.0.1."""
    while True:
        u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        u.bind(("127.0.0.1", 0))
        port = u.getsockname()[1]
        t = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            t.bind(("127.0.0.1", port))
            return port
        except OSError:
            pass
        finally:
            t.close()
            u.close()


def wait_port(port, what, proc=None, timeout=15):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc is not None and proc.poll() is not None:
            die(f"{what} exited with status {proc.returncode} before listening on {port}")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return
        except OSError:
            time.sleep(0.05)
    die(f"{what} does not listen on port {port}")


def start(args, what, **kw):
    kw.setdefault("stdout", subprocess.DEVNULL)
    kw.setdefault("stderr", subprocess.DEVNULL)
    p = subprocess.Popen(args, **kw)
    p.what = what
    started.append(p)
    return p


def stop_all():
    for p in reversed(started):
        if p.poll() is None:
            try:
                p.send_signal(signal.SIGTERM)
            except OSError:
                pass
    for p in reversed(started):
        try:
            p.wait(timeout=10)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()


# ---- /proc --------------------------------------------------------------------------------------


def children(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            return [int(x) for x in f.read().split()]
    except OSError:
        return []


def cpu_ticks(pid):
    """User and system time of a process and its reaped children, in clock ticks."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return sum(int(x) for x in fields[11:15])


def proc_status(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def pipes(pid):
    n = 0
    try:
        for fd in os.listdir(f"/proc/{pid}/fd"):
            try:
                n += os.readlink(f"/proc/{pid}/fd/{fd}").startswith("pipe:")
            except OSError:
                pass
    except OSError:
        pass
    return n


def descriptors(pid):
    try:
        return len(os.listdir(f"/proc/{pid}/fd"))
    except OSError:
        return 0


def task_switches(pid):
    total = 0
    try:
        tasks = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return 0
    for t in tasks:
        try:
            with open(f"/proc/{pid}/task/{t}/status") as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


HZ = os.sysconf("SC_CLK_TCK")

# ---- counting futex calls and context switches ----------------------------------------------------


class Counter:
    """Counts futex calls and context switches of a set of processes over one measurement."""

    method = None

    @classmethod
    def choose(cls):
        probe = subprocess.run(
            ["perf", "stat", "-x,", "-e", "syscalls:sys_enter_futex,context-switches", "--", "sleep", "0.01"],
            capture_output=True, text=True) if shutil.which("perf") else None
        if probe is not None and probe.returncode == 0 and re.search(r"^\d+,,syscalls:sys_enter_futex", probe.stderr,
                                                                     re.M):
            cls.method = "perf"
        elif shutil.which("strace"):
            cls.method = "proc+strace"
        else:
            cls.method = "proc"
        return cls.method

    def __init__(self, pids):
        self.pids = [p for p in pids if p]
        self.futex = None
        self.switches = None
        self.out = tempfile.NamedTemporaryFile(prefix="perf-", suffix=".csv", delete=False)
        self.out.close()
        self.procs = []
        self.before = 0

    def __enter__(self):
        if not self.pids:
            return self
        pidlist = ",".join(str(p) for p in self.pids)
        if Counter.method == "perf":
            self.procs.append(subprocess.Popen(
                ["perf", "stat", "-x,", "-o", self.out.name, "-e", "syscalls:sys_enter_futex,context-switches",
                 "-p", pidlist], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        else:
            self.before = sum(task_switches(p) for p in self.pids)
            if Counter.method == "proc+strace":
                args = ["strace", "-c", "-f", "-e", "trace=futex", "-o", self.out.name]
                for p in self.pids:
                    args += ["-p", str(p)]
                self.procs.append(subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        time.sleep(0.15)  # lets perf or strace attach to every thread
        return self

    def __exit__(self, *exc):
        if not self.pids:
            os.unlink(self.out.name)
            return False
        if Counter.method != "perf":
            self.switches = sum(task_switches(p) for p in self.pids) - self.before
        for p in self.procs:
            p.send_signal(signal.SIGINT)
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        with open(self.out.name) as f:
            text = f.read()
        os.unlink(self.out.name)
        if Counter.method == "perf":
            for line in text.splitlines():
                parts = line.split(",")
                if len(parts) > 2 and parts[0].strip().isdigit():
                    if "sys_enter_futex" in parts[2]:
                        self.futex = int(parts[0])
                    elif "context-switches" in parts[2]:
                        self.switches = int(parts[0])
        elif Counter.method == "proc+strace":
            m = re.search(r"^\s*[\d.]+\s+[\d.]+\s+\d+\s+(\d+)\s+(?:\d+\s+)?futex\s*$", text, re.M)
            self.futex = int(m.group(1)) if m else 0
        return False

    def per(self, n):
        f = self.futex / n if self.futex is not None and n else None
        s = self.switches / n if self.switches is not None and n else None
        return f, s


# ---- the programs ---------------------------------------------------------------------------------


class Core:
    """`core` under scripts/run_core.py, exactly as scripts/run.sh runs it."""

    def __init__(self, binary, workdir, name, config, cpus=None):
        self.name = name
        self.home = os.path.join(workdir, name)
        os.makedirs(self.home)
        path = os.path.join(workdir, f"{name}.yaml")
        with open(path, "w") as f:
            f.write(config)
        args = [sys.executable, os.path.join(ROOT, "scripts", "run_core.py"), "--core", binary, "--home", self.home,
                path]
        if cpus is not None:
            args = ["taskset", "-c", cpus] + args
        self.ctl = start(args, f"run_core.py ({name})", stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                         text=True)
        self.lines = []
        ready = threading.Event()

        def drain():
            for line in self.ctl.stdout:
                line = line.rstrip("\n")
                if line.startswith("core is running"):
                    ready.set()
                else:
                    self.lines.append(line)
            ready.set()

        threading.Thread(target=drain, daemon=True).start()
        if not ready.wait(30) or self.ctl.poll() is not None:
            die(f"core ({name}) did not start:\n" + "\n".join(self.lines[-20:]))
        failed = [x for x in self.lines if re.match(r"^(initZarth|setupConfig|startListener|startLog): ", x)]
        if failed:
            die(f"core ({name}) refused its set-up: " + "; ".join(failed))
        kids = children(self.ctl.pid)
        if cpus is not None and not kids:
            kids = children(self.ctl.pid)
        if len(kids) != 1:
            die(f"core ({name}): cannot tell the core process among {kids}")
        self.pid = kids[0]


def write(path, text):
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, 0o644)


# ---- the load tools -------------------------------------------------------------------------------


def drive(binary, kind, port, clients, seconds):
    out = subprocess.run([binary, "drive", kind, str(port), "0", str(clients), str(seconds)],
                         capture_output=True, text=True, timeout=seconds + 60)
    m = re.search(r"requests (\d+) failed (\d+) p50 ([\d.]+) ms p99 ([\d.]+) ms", out.stdout)
    if out.returncode != 0 or not m:
        die(f"mixed_bench drive {kind} {port} failed: {out.stdout} {out.stderr}")
    done, failed = int(m.group(1)), int(m.group(2))
    rate = float(re.search(r"requests per second: ([\d.]+)", out.stdout).group(1))
    return {"rate": rate, "n": done, "failed": failed, "p50": float(m.group(3)), "p99": float(m.group(4))}


def wrk_ms(text):
    m = re.match(r"([\d.]+)(us|ms|s)$", text)
    v = float(m.group(1))
    return {"us": v / 1000, "ms": v, "s": v * 1000}[m.group(2)]


def wrk(port, clients, seconds):
    threads = min(clients, 8)
    out = subprocess.run(["wrk", "-t", str(threads), "-c", str(clients), "-d", f"{seconds}s", "--latency", "-H",
                          "Connection: close", f"http://127.0.0.1:{port}/"],
                         capture_output=True, text=True, timeout=seconds + 60)
    rate = re.search(r"Requests/sec:\s+([\d.]+)", out.stdout)
    total = re.search(r"(\d+) requests in", out.stdout)
    p50 = re.search(r"^\s+50%\s+(\S+)", out.stdout, re.M)
    p99 = re.search(r"^\s+99%\s+(\S+)", out.stdout, re.M)
    if out.returncode != 0 or not (rate and total and p50 and p99):
        die(f"wrk through port {port} failed: {out.stdout} {out.stderr}")
    errors = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out.stdout)
    non2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", out.stdout)
    failed = (sum(int(x) for x in errors.groups()) if errors else 0) + (int(non2xx.group(1)) if non2xx else 0)
    return {"rate": float(rate.group(1)), "n": int(total.group(1)), "failed": failed, "p50": wrk_ms(p50.group(1)),
            "p99": wrk_ms(p99.group(1))}


def iperf(port, seconds):
    out = subprocess.run(["iperf3", "-c", "127.0.0.1", "-p", str(port), "-t", str(seconds), "-J"],
                         capture_output=True, text=True, timeout=seconds + 60)
    try:
        end = json.loads(out.stdout)["end"]
        return {"rate": end["sum_received"]["bits_per_second"], "bytes": end["sum_received"]["bytes"]}
    except (ValueError, KeyError):
        die(f"iperf3 through port {port} failed: {out.stdout[-500:]} {out.stderr}")


def dnsperf(port, seconds, clients, query_file, cpus):
    args = ["dnsperf", "-v", "-s", "127.0.0.1", "-p", str(port), "-d", query_file, "-l", str(seconds), "-c",
            str(clients), "-T", str(clients), "-q", "200"]
    if cpus:
        args = ["taskset", "-c", cpus] + args
    out = subprocess.run(args, capture_output=True, text=True, timeout=seconds + 60)
    rate = re.search(r"Queries per second:\s+([\d.]+)", out.stdout)
    if out.returncode != 0 or not rate:
        die(f"dnsperf against port {port} failed: {out.stdout[-500:]} {out.stderr}")
    lat, failed = [], 0
    for line in out.stdout.splitlines():
        if line.startswith("> "):
            parts = line.split()
            if parts[1] == "NOERROR":
                lat.append(float(parts[-1]) * 1000)
            else:
                failed += 1
    lost = re.search(r"Queries lost:\s+(\d+)", out.stdout)
    failed += int(lost.group(1)) if lost else 0
    lat.sort()
    at = (lambda q: lat[int(q * (len(lat) - 1))]) if lat else (lambda q: 0.0)
    return {"rate": float(rate.group(1)), "n": len(lat), "failed": failed, "p50": at(0.50), "p99": at(0.99)}


def dns_query(port, timeout=1.0):
    """The A record of DNS_NAME from a server, or None."""
    q = b"\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00"
    for label in DNS_NAME.split("."):
        q += bytes([len(label)]) + label.encode()
    q += b"\x00\x00\x01\x00\x01"
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.settimeout(timeout)
    try:
        s.sendto(q, ("127.0.0.1", port))
        a = s.recv(4096)
    except OSError:
        return None
    finally:
        s.close()
    if len(a) < 16 or a[:2] != b"\x12\x34" or a[3] & 0x0F != 0 or a[-6:-4] != b"\x00\x04":
        return None
    return socket.inet_ntoa(a[-4:])


# ---- measuring ------------------------------------------------------------------------------------


class Series:
    """Per-road results over the rounds."""

    def __init__(self):
        self.data = {}

    def add(self, key, value):
        self.data.setdefault(key, []).append(value)

    def med(self, key, field):
        vals = [v[field] for v in self.data.get(key, []) if v.get(field) is not None]
        return statistics.median(vals) if vals else None

    def ratio(self, a, b, field="rate"):
        ra, rb = self.data.get(a, []), self.data.get(b, [])
        rs = [x[field] / y[field] for x, y in zip(ra, rb) if y[field]]
        return (statistics.median(rs), min(rs), max(rs)) if rs else (None, None, None)


def fmt(v, form=".2f"):
    return "n/a" if v is None else format(v, form)


def measure(fn, pids, count_with=None):
    """Runs fn() while counting the processes' futex calls and context switches; adds per-unit figures
    and processor time per unit (ms) to its result. count_with(result) gives the unit count."""
    t0 = [cpu_ticks(p) for p in pids]
    with Counter(pids) as c:
        r = fn()
    time.sleep(0.1)
    t1 = [cpu_ticks(p) for p in pids]
    n = count_with(r) if count_with else r["n"]
    r["futex"], r["ctx"] = c.per(n)
    r["cpu_ms"] = (sum(t1) - sum(t0)) / HZ * 1000 / n if n else None
    return r


def order(items, rnd):
    return items if rnd % 2 == 0 else list(reversed(items))


def describe(s, key, unit):
    r = lambda f, form=".2f": fmt(s.med(key, f), form)
    failed = sum(v["failed"] for v in s.data.get(key, []))
    return (f"{r('rate', ',.0f')} {unit} p50 {r('p50', '.3f')} ms p99 {r('p99', '.3f')} ms, "
            f"futex {r('futex')} ctx {r('ctx')} cpu {r('cpu_ms', '.3f')} ms per {unit.split('/')[0]}"
            + (f", {failed} failed over all rounds" if failed else ""))


def print_ratio(s, name, a, b, clients_list, unit, names):
    main = clients_list[-1]
    med, lo, hi = s.ratio(f"{a}@{main}", f"{b}@{main}")
    beside = []
    for c in clients_list[:-1]:
        m2, _, _ = s.ratio(f"{a}@{c}", f"{b}@{c}")
        beside.append(f"{c} clients: {fmt(m2)}")
    log(f"{name}: {fmt(med)} ({main} clients, rounds {fmt(lo)}-{fmt(hi)}; {', '.join(beside)})")
    for c in reversed(clients_list):
        for k in (a, b):
            log(f"    {c:>3} clients {names[k]:<22} {describe(s, f'{k}@{c}', unit)}")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "bench"))
    ap.add_argument("--core", help="the core program (default: BUILD/core/core); another build's core can be "
                    "measured with this tree's load tools")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--seconds", type=int, default=2, help="per request and dispatch measurement")
    ap.add_argument("--transfer-seconds", type=int, default=3)
    ap.add_argument("--dns-seconds", type=int, default=2)
    ap.add_argument("--dns-clients", type=int, default=4)
    ap.add_argument("--clients", default="8,64")
    ap.add_argument("--only", default="requests,dispatch,throughput,dns")
    ap.add_argument("--cpus", help="pin every process of the run to these processors (e.g. 0-2)")
    args = ap.parse_args()
    args.cpu_set = None
    if args.cpus:
        try:
            args.cpu_set = parse_cpus(args.cpus)
        except ValueError:
            die(f"--cpus {args.cpus}: not a processor list such as 0-2 or 0,2,4")
        if not set(args.cpu_set) <= os.sched_getaffinity(0):
            die(f"--cpus {args.cpus}: outside this process's processors "
                f"{cpu_text(sorted(os.sched_getaffinity(0)))}")
        # Every process started from here on inherits the mask.
        os.sched_setaffinity(0, args.cpu_set)
    clients_list = sorted(int(x) for x in args.clients.split(","))
    sections = set(args.only.split(","))
    core_bin = os.path.abspath(args.core or os.path.join(args.build, "core", "core"))
    mixed_bin = os.path.join(args.build, "bench", "mixed_bench")
    relay_bin = os.path.join(args.build, "bench", "relay_bench")
    for b in (core_bin, mixed_bin, relay_bin):
        if not os.access(b, os.X_OK):
            die(f"{b} is missing (bench/process_bench.sh builds it)")
    for tool in ("tinyproxy", "microsocks", "v2ray", "socat", "nginx", "wrk", "iperf3", "dnsperf", "dnsmasq",
                 "taskset"):
        if not shutil.which(tool):
            die(f"{tool} is missing (scripts/setup.sh installs it)")
    ncpu = len(os.sched_getaffinity(0))

    work = tempfile.mkdtemp(prefix="process_bench-")
    os.chmod(work, 0o755)  # dnsmasq, tinyproxy and nginx's workers drop to nobody
    try:
        return run(args, clients_list, sections, core_bin, mixed_bin, relay_bin, work, ncpu)
    finally:
        stop_all()
        shutil.rmtree(work, ignore_errors=True)


def run(args, clients_list, sections, core_bin, mixed_bin, relay_bin, work, ncpu):
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    log(f"machine: {os.cpu_count()} processors ({ncpu} in this process's mask), uptime: "
        f"{subprocess.run(['uptime'], capture_output=True, text=True).stdout.strip()}")
    if args.cpu_set:
        log(f"every process of the run pinned to processors {cpu_text(args.cpu_set)}")
    log(f"counting futex calls and context switches with: {Counter.choose()}")
    log(f"rounds {args.rounds}; {args.seconds} s per request/dispatch road, {args.transfer_seconds} s per "
        f"transfer, {args.dns_seconds} s per DNS road; clients {','.join(map(str, clients_list))}")

    # Origins and sinks.
    nginx_port = free_port()
    os.makedirs(os.path.join(work, "nginx"))
    write(os.path.join(work, "nginx.conf"), f"""
daemon off;
master_process on;
user nobody nogroup;
worker_processes {max(2, min(8, ncpu // 2))};
pid {work}/nginx.pid;
error_log {work}/nginx/error.log error;
events {{ worker_connections 8192; }}
http {{
  access_log off;
  client_body_temp_path {work}/nginx/body;
  proxy_temp_path {work}/nginx/proxy;
  fastcgi_temp_path {work}/nginx/fastcgi;
  uwsgi_temp_path {work}/nginx/uwsgi;
  scgi_temp_path {work}/nginx/scgi;
  server {{
    listen 127.0.0.1:{nginx_port} backlog=4096;
    location / {{ return 200 "ok"; }}
  }}
}}
""")
    nginx = start(["nginx", "-c", os.path.join(work, "nginx.conf"), "-p", work, "-e", f"{work}/nginx/error.log"],
                  "nginx")
    iperf_port = free_port()
    iperf_srv = start(["iperf3", "-s", "-B", "127.0.0.1", "-p", str(iperf_port)], "iperf3 server")
    write(os.path.join(work, "hosts"), f"{DNS_ADDR} {DNS_NAME}\n")
    write(os.path.join(work, "queries"), f"{DNS_NAME} A\n")
    dnsmasq_port = free_port()
    dnsmasq = start(["dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
                     f"--addn-hosts={work}/hosts", "--listen-address=127.0.0.1", "--bind-interfaces",
                     f"--port={dnsmasq_port}", "--cache-size=10000", "--local-ttl=3600", "--pid-file="], "dnsmasq")

    # References.
    tiny_port = free_port()
    write(os.path.join(work, "tinyproxy.conf"),
          f"Port {tiny_port}\nListen 127.0.0.1\nTimeout 60\nMaxClients 1024\nAllow 127.0.0.1\n"
          "LogLevel Critical\nUser nobody\nGroup nogroup\nDisableViaHeader Yes\n")
    tiny = start(["tinyproxy", "-d", "-c", os.path.join(work, "tinyproxy.conf")], "tinyproxy")
    msocks_port = free_port()
    msocks = start(["microsocks", "-i", "127.0.0.1", "-p", str(msocks_port)], "microsocks")
    socat_port = free_port()
    # socat listens with a backlog of 5 unless told otherwise; 64 clients would then wait out SYN
    # retransmissions and the reference would be slower than its forks allow.
    socat = start(["socat", f"TCP-LISTEN:{socat_port},bind=127.0.0.1,fork,reuseaddr,backlog=1024",
                   f"TCP:127.0.0.1:{nginx_port}"], "socat")
    plain_port = free_port()
    plain = start([relay_bin, "plain", "--to", str(iperf_port), "--port", str(plain_port)], "plain relay")
    v2 = {k: free_port() for k in ("http", "socks", "forward", "bulk")}
    write(os.path.join(work, "v2ray.json"), json.dumps({
        "log": {"loglevel": "none"},
        # Without this v2ray holds a connection open for seconds after one side has closed it (a SOCKS
        # request then takes a whole second); the engine and the other references close at once.
        "policy": {"levels": {"0": {"uplinkOnly": 0, "downlinkOnly": 0}}},
        "inbounds": [
            {"listen": "127.0.0.1", "port": v2["http"], "protocol": "http", "settings": {}},
            {"listen": "127.0.0.1", "port": v2["socks"], "protocol": "socks",
             "settings": {"auth": "noauth", "udp": False}},
            {"listen": "127.0.0.1", "port": v2["forward"], "protocol": "dokodemo-door",
             "settings": {"address": "127.0.0.1", "port": nginx_port, "network": "tcp"}},
            {"listen": "127.0.0.1", "port": v2["bulk"], "protocol": "dokodemo-door",
             "settings": {"address": "127.0.0.1", "port": iperf_port, "network": "tcp"}},
        ],
        "outbounds": [{"protocol": "freedom", "settings": {}}],
    }, indent=1))
    v2ray = start(["v2ray", "-config", os.path.join(work, "v2ray.json")], "v2ray")

    # The engine, twice: all processors, and DNS only on the first processor of the mask.
    mixed_port, dns_port, fwd_port, bulk_port, dns1_port = (free_port() for _ in range(5))
    # The one-processor engine takes the first processor of the mask (taskset or --cpus sets it).
    one_cpu = min(os.sched_getaffinity(0))
    core = Core(core_bin, work, "core", f"""\
mixed-port: {mixed_port}
bind-address: 127.0.0.1
allow-lan: false
mode: rule
log-level: warning
ipv6: false
dns:
  enable: true
  ipv6: false
  listen: 127.0.0.1:{dns_port}
  nameserver:
    - udp://127.0.0.1:{dnsmasq_port}
tunnels:
  - tcp,127.0.0.1:{fwd_port},127.0.0.1:{nginx_port},DIRECT
  - tcp,127.0.0.1:{bulk_port},127.0.0.1:{iperf_port},DIRECT
rules:
  - MATCH,DIRECT
""")
    core1 = None
    if "dns" in sections:
        core1 = Core(core_bin, work, "core-cpu0", f"""\
bind-address: 127.0.0.1
allow-lan: false
mode: rule
log-level: warning
ipv6: false
dns:
  enable: true
  ipv6: false
  listen: 127.0.0.1:{dns1_port}
  nameserver:
    - udp://127.0.0.1:{dnsmasq_port}
rules:
  - MATCH,DIRECT
""", cpus=str(one_cpu))

    for port, p in ((nginx_port, nginx), (iperf_port, iperf_srv), (tiny_port, tiny), (msocks_port, msocks),
                    (socat_port, socat), (plain_port, plain), (v2["http"], v2ray), (v2["socks"], v2ray),
                    (v2["forward"], v2ray), (v2["bulk"], v2ray), (mixed_port, core.ctl), (fwd_port, core.ctl),
                    (bulk_port, core.ctl)):
        wait_port(port, p.what, p)
    for port, what in ((dnsmasq_port, "dnsmasq"), (dns_port, "core's DNS listener"),
                       (dns1_port if core1 else None, "core-cpu0's DNS listener")):
        if port is None:
            continue
        for _ in range(100):
            if dns_query(port) == DNS_ADDR:
                break
            time.sleep(0.1)
        else:
            die(f"{what} does not answer {DNS_NAME}")
    core_pipes_at_start = pipes(core.pid)
    log(f"core pid {core.pid} (threads {proc_status(core.pid, 'Threads')})"
        + (f", core under taskset -c {one_cpu} pid {core1.pid} (threads {proc_status(core1.pid, 'Threads')})"
           if core1 else ""))

    # Headroom of the load tools: the same clients straight to their origins.
    names = {"core-http": "core mixed (HTTP)", "tinyproxy": "tinyproxy", "v2ray-http": "v2ray http inbound",
             "core-socks": "core mixed (SOCKS5)", "microsocks": "microsocks", "v2ray-socks": "v2ray socks inbound",
             "core-fwd": "core port forward", "socat": "socat fork", "v2ray-fwd": "v2ray dokodemo-door",
             "core-bulk": "core port forward", "direct": "direct", "plain": "plain relay",
             "v2ray-bulk": "v2ray dokodemo-door", "core-dns": f"core, {ncpu} processors",
             "core1-dns": f"core, taskset -c {one_cpu}", "dnsmasq": "dnsmasq (cache)", "origin": "drive -> origin",
             "nginx": "wrk -> nginx"}
    s = Series()
    req_roads = [("core-http", "http", mixed_port, core.pid), ("tinyproxy", "http", tiny_port, tiny.pid),
                 ("v2ray-http", "http", v2["http"], v2ray.pid), ("core-socks", "socks5", mixed_port, core.pid),
                 ("microsocks", "socks5", msocks_port, msocks.pid),
                 ("v2ray-socks", "socks5", v2["socks"], v2ray.pid),
                 # The clients straight to their origin: the load tools' ceiling in the same round.
                 ("origin", "origin", 0, None)]
    disp_roads = [("core-fwd", fwd_port, core.pid), ("socat", socat_port, socat.pid),
                  ("v2ray-fwd", v2["forward"], v2ray.pid), ("nginx", nginx_port, None)]
    bulk_roads = [("direct", iperf_port, None), ("core-bulk", bulk_port, core.pid), ("plain", plain_port, plain.pid),
                  ("v2ray-bulk", v2["bulk"], v2ray.pid)]
    dns_roads = [("dnsmasq", dnsmasq_port, dnsmasq.pid), ("core-dns", dns_port, core.pid)]
    if core1:
        dns_roads.append(("core1-dns", dns1_port, core1.pid))
    rest = sorted(os.sched_getaffinity(0) - {one_cpu})
    dns_cpus = ",".join(map(str, rest)) if rest else None

    t_start = time.monotonic()
    for rnd in range(args.rounds):
        if "requests" in sections:
            for c in clients_list:
                for key, kind, port, pid in order(req_roads, rnd):
                    s.add(f"{key}@{c}", measure(lambda: drive(mixed_bin, kind, port, c, args.seconds),
                                                     [pid] if pid else []))
        if "dispatch" in sections:
            for c in clients_list:
                for key, port, pid in order(disp_roads, rnd):
                    s.add(f"{key}@{c}", measure(lambda: wrk(port, c, args.seconds), [pid] if pid else []))
        if "throughput" in sections:
            for key, port, pid in order(bulk_roads, rnd):
                pids = [pid] if pid else []
                # The pipes the relaying process holds mid-transfer tell whether it splices.
                held = []
                probe = threading.Timer(args.transfer_seconds / 2, lambda: held.append(pipes(pid))) if pid else None
                if probe:
                    probe.start()
                r = measure(lambda: iperf(port, args.transfer_seconds), pids, lambda r: r["bytes"] / 1e9)
                if probe:
                    probe.join()
                r["pipes"] = held[0] if held else None
                r.update(n=r["bytes"], failed=0, p50=None, p99=None)
                s.add(f"{key}@1", r)
        if "dns" in sections:
            for key, port, pid in order(dns_roads, rnd):
                s.add(f"{key}@{args.dns_clients}",
                      measure(lambda: dnsperf(port, args.dns_seconds, args.dns_clients, f"{work}/queries", dns_cpus),
                              [pid]))
        log(f"round {rnd + 1} of {args.rounds} done ({time.monotonic() - t_start:.0f} s)")

    log("")
    log(f"Figures (medians of {args.rounds} rounds; ratios are medians of the rounds' ratios). Per request/"
        f"connection/query/GB: futex calls, context switches and processor time of the serving process "
        f"({Counter.method}).")
    for key, tool in (("origin", "mixed_bench drive straight to its origin"), ("nginx", "wrk straight to nginx")):
        for c in clients_list:
            k = f"{key}@{c}"
            if k in s.data:
                log(f"load tool ceiling, {tool}, {c} clients: {fmt(s.med(k, 'rate'), ',.0f')} per second, p50 "
                    f"{fmt(s.med(k, 'p50'), '.3f')} ms p99 {fmt(s.med(k, 'p99'), '.3f')} ms")
    if "requests" in sections:
        log("Proxy requests, a fresh connection per request (mixed_bench drive):")
        print_ratio(s, "mixed/tinyproxy requests-per-second ratio", "core-http", "tinyproxy", clients_list, "req/s",
                    names)
        print_ratio(s, "mixed-socks5/microsocks requests-per-second ratio", "core-socks", "microsocks", clients_list,
                    "req/s", names)
        print_ratio(s, "mixed/v2ray requests-per-second ratio", "core-http", "v2ray-http", clients_list, "req/s",
                    names)
        print_ratio(s, "mixed-socks5/v2ray requests-per-second ratio", "core-socks", "v2ray-socks", clients_list,
                    "req/s", names)
    if "dispatch" in sections:
        log("Short connections through a port forward (wrk, Connection: close, to nginx):")
        print_ratio(s, "dispatch/socat connections-per-second ratio", "core-fwd", "socat", clients_list, "conn/s",
                    names)
        print_ratio(s, "dispatch/v2ray connections-per-second ratio", "core-fwd", "v2ray-fwd", clients_list,
                    "conn/s", names)
        log("    (socat: perf counts the listening process and the children it forks while attached; its processor "
            "time counts children once reaped)")
    if "throughput" in sections:
        held = s.med("core-bulk@1", "pipes")
        road = ("n/a" if held is None else "the splice path" if held > core_pipes_at_start else
                "the pooled copy")
        log(f"Bulk transfer, iperf3 one stream, {args.transfer_seconds} s. core has no outside switch for the pooled "
            f"copy, so its port forward is measured as it is: mid-transfer it held {fmt(held, '.0f')} pipes "
            f"against {core_pipes_at_start} at its start, so it ran on {road}; the pooled/ figures are that road:")
        for name, a, b in (("relay/direct throughput ratio", "core-bulk", "direct"),
                           ("pooled/plain throughput ratio", "core-bulk", "plain"),
                           ("pooled/v2ray throughput ratio", "core-bulk", "v2ray-bulk")):
            med, lo, hi = s.ratio(f"{a}@1", f"{b}@1")
            log(f"{name}: {fmt(med)} (rounds {fmt(lo)}-{fmt(hi)})")
        for key, _, _ in bulk_roads:
            k = f"{key}@1"
            cpu = s.med(k, "cpu_ms")
            log(f"    {names[key]:<22} {fmt(s.med(k, 'rate') and s.med(k, 'rate') / 1e9, '.1f')} Gbit/s"
                + ("" if key == "direct" else
                   f", processor {fmt(cpu and cpu / 1000, '.3f')} s per GB, futex {fmt(s.med(k, 'futex'), ',.0f')} "
                   f"ctx {fmt(s.med(k, 'ctx'), ',.0f')} per GB"))
    if "dns" in sections:
        c = args.dns_clients
        log(f"DNS, cached answers (dnsperf, {c} clients, 200 queries in flight each"
            + (f", dnsperf on processors {dns_cpus}" if dns_cpus else "") + "):")
        if core1:
            med, lo, hi = s.ratio(f"core1-dns@{c}", f"dnsmasq@{c}")
            m2, _, _ = s.ratio(f"core-dns@{c}", f"dnsmasq@{c}")
            log(f"dns/dnsmasq queries-per-second ratio: {fmt(med)} (core under taskset -c {one_cpu}, rounds "
                f"{fmt(lo)}-{fmt(hi)}; all {ncpu} processors: {fmt(m2)})")
        else:
            m2, lo, hi = s.ratio(f"core-dns@{c}", f"dnsmasq@{c}")
            log(f"dns/dnsmasq queries-per-second ratio: {fmt(m2)} (all processors)")
        for key, _, _ in dns_roads:
            log(f"    {names[key]:<22} {describe(s, f'{key}@{c}', 'query/s')}")
        cpu = s.med(f"dnsmasq@{c}", "cpu_ms")
        for key in ("core1-dns", "core-dns"):
            ck = s.med(f"{key}@{c}", "cpu_ms")
            if ck and cpu:
                log(f"    processor time per query, {names[key]} / dnsmasq: {ck / cpu:.2f}")

    log("Costs after the run (resident memory, descriptors, threads):")
    for what, p in (("core", core.pid), (f"core, taskset -c {one_cpu}", core1.pid if core1 else None),
                    ("tinyproxy", tiny.pid),
                    ("microsocks", msocks.pid), ("v2ray (all inbounds)", v2ray.pid), ("socat (listener)", socat.pid),
                    ("plain relay", plain.pid), ("dnsmasq", dnsmasq.pid), ("nginx (master)", nginx.pid)):
        if p:
            log(f"    {what:<22} {proc_status(p, 'VmRSS'):>8,} KiB RSS (peak {proc_status(p, 'VmHWM'):,}), "
                f"{descriptors(p)} descriptors, {proc_status(p, 'Threads')} threads")
    notes = [x for x in core.lines + (core1.lines if core1 else []) if x.startswith(("[warning]", "[error]"))]
    if notes:
        log(f"core logged {len(notes)} lines at warning or above; the first: {notes[0]}")
    log(f"uptime at the end: {subprocess.run(['uptime'], capture_output=True, text=True).stdout.strip()}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
