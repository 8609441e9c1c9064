#!/usr/bin/env python3
"""Attack suite: starts `core` on loopback and attacks it as a hostile client would. Not part of CI.

It drives `core` over its control link (as scripts/run_core.py does) with a configuration that opens
the HTTP, SOCKS and mixed ports, the REST controller with a secret, and the DNS server in fake-ip mode
with the fake-IP pairs kept in the cache file, its home directory on a small tmpfs when the machine
allows one (else the disk check is reported as not run). Then, in order:

  controller auth      every route under every wrong credential variant (and tricks of the path)
  SOCKS fuzz           mutated SOCKS4/5 handshakes on the SOCKS and mixed ports, then a good one
  HTTP fuzz            mutated proxy requests, request smuggling probes, then a good request
  DNS hostile packets  malformed UDP and TCP messages to the DNS server, then a good query
  full disk            fake-IP answers stay the same while the cache file cannot be written
  clients never read   downloads through the proxy that nobody reads: memory stays bounded
  20,000 idle          idle connections held on the proxy ports, then released
  descriptor limit     the descriptor limit of `core` lowered under load, then restored

It prints what it tried, one line per check, and "N passed, N failed"; the exit status is 1 when
any check failed. Usage: bench/attack.py [--core PATH] [--scale F] (F < 1 runs fewer attempts).
"""
import argparse
import base64
import faulthandler
import json
import os
import random
import resource
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

SECRET = "attack-secret-8f3a"
results = []


def report(name, ok, detail):
    results.append(ok)
    print(f"{'PASS' if ok else 'FAIL'} {name}: {detail}", flush=True)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# ---- the control link ------------------------------------------------------------------------------


class Link:
    def __init__(self, conn):
        self.conn = conn
        self.next_id = 0
        self.cv = threading.Condition()
        self.replies = {}
        self.logs = []
        self.closed = False
        threading.Thread(target=self.read_loop, daemon=True).start()

    def call(self, method, data=None, timeout=30):
        with self.cv:
            self.next_id += 1
            ident = str(self.next_id)
        line = {"id": ident, "method": method}
        if data is not None:
            line["data"] = data
        self.conn.sendall((json.dumps(line) + "\n").encode())
        with self.cv:
            self.cv.wait_for(lambda: ident in self.replies or self.closed, timeout)
            return self.replies.pop(ident, None)

    def read_loop(self):
        buf = b""
        while True:
            try:
                chunk = self.conn.recv(65536)
            except OSError:
                chunk = b""
            if not chunk:
                break
            buf += chunk
            while b"\n" in buf:
                line, buf = buf.split(b"\n", 1)
                try:
                    msg = json.loads(line)
                except ValueError:
                    continue
                if msg.get("id") == "" and msg.get("method") == "message":
                    push = msg.get("data") or {}
                    if push.get("type") == "log":
                        with self.cv:
                            self.logs.append((push.get("data") or {}).get("Payload", ""))
                    continue
                with self.cv:
                    self.replies[msg.get("id")] = msg
                    self.cv.notify_all()
        with self.cv:
            self.closed = True
            self.cv.notify_all()

    def count_logs(self, part):
        with self.cv:
            return sum(part in line for line in self.logs)


class Core:
    def __init__(self, binary, home, config):
        with open(os.path.join(home, "config.yaml"), "w") as f:
            f.write(config)
        self.sock_dir = tempfile.mkdtemp(prefix="korvex-attack-link-")
        path = os.path.join(self.sock_dir, "control.sock")
        server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        server.bind(path)
        server.listen(1)
        self.proc = subprocess.Popen([binary, path], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        server.settimeout(15)
        conn, _ = server.accept()
        self.link = Link(conn)
        self.link.call("startLog")
        for method, data in (("initZarth", json.dumps({"home-dir": home, "version": 1})),
                             ("setupConfig", json.dumps({})), ("startListener", None)):
            reply = self.link.call(method, data)
            if reply is None or reply.get("code", 0) != 0 or reply.get("data") not in (True, ""):
                raise RuntimeError(f"{method}: {reply!r}")

    def alive(self):
        return self.proc.poll() is None

    def fds(self):
        try:
            return len(os.listdir(f"/proc/{self.proc.pid}/fd"))
        except OSError:
            return -1

    def rss_mib(self):
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) / 1024
        return -1

    def stop(self):
        if self.alive():
            self.link.call("shutdown", timeout=5)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
        shutil.rmtree(self.sock_dir, ignore_errors=True)


# ---- peers -----------------------------------------------------------------------------------------


class Origin(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        body = b"hello attack\n"
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def start_thread_server(handler):
    """A TCP server on loopback running handler(conn) in a thread per connection; returns its port."""
    ls = socket.socket()
    ls.bind(("127.0.0.1", 0))
    ls.listen(1024)

    def loop():
        while True:
            try:
                c, _ = ls.accept()
            except OSError:
                return
            threading.Thread(target=handler, args=(c,), daemon=True).start()

    threading.Thread(target=loop, daemon=True).start()
    return ls.getsockname()[1], ls


def endless(conn):
    block = b"x" * 65536
    try:
        conn.recv(4096)
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 100000000000\r\n\r\n")
        while True:
            conn.sendall(block)
    except OSError:
        pass
    conn.close()


def connect(port, timeout=3):
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    s.settimeout(timeout)
    return s


def recv_all(s, limit=1 << 20, within=10):
    """What the peer sends until it closes, at most `limit` bytes or `within` seconds."""
    out = b""
    deadline = time.time() + within
    try:
        while len(out) < limit and time.time() < deadline:
            b = s.recv(65536)
            if not b:
                break
            out += b
    except OSError:
        pass
    return out


def exchange(port, data, timeout=3):
    try:
        s = connect(port, timeout)
    except OSError:
        return None
    try:
        s.sendall(data)
    except OSError:
        pass
    out = recv_all(s, within=timeout * 3)
    s.close()
    return out


def http_get_via(port, origin_port):
    req = f"GET http://127.0.0.1:{origin_port}/ HTTP/1.1\r\nHost: 127.0.0.1:{origin_port}\r\n\r\n".encode()
    out = exchange(port, req, timeout=5) or b""
    return b"hello attack" in out


def socks_get_via(port, origin_port):
    try:
        s = connect(port, 5)
        s.sendall(b"\x05\x01\x00")
        if s.recv(2) != b"\x05\x00":
            return False
        s.sendall(b"\x05\x01\x00\x01" + socket.inet_aton("127.0.0.1") + struct.pack(">H", origin_port))
        rep = s.recv(10)
        if len(rep) < 2 or rep[1] != 0:
            return False
        s.sendall(b"GET / HTTP/1.0\r\n\r\n")
        return b"hello attack" in recv_all(s)
    except OSError:
        return False


def controller(port, method, path, headers=b"", timeout=5):
    req = f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n".encode() + headers
    if method in ("PUT", "PATCH", "POST"):
        req += b"Content-Length: 0\r\n"
    out = exchange(port, req + b"\r\n", timeout) or b""
    try:
        return int(out.split(b" ", 2)[1])
    except (IndexError, ValueError):
        return 0


def dns_query(name, qtype=1, ident=None):
    ident = random.randrange(65536) if ident is None else ident
    q = struct.pack(">HHHHHH", ident, 0x0100, 1, 0, 0, 0)
    for label in name.split("."):
        q += bytes([len(label)]) + label.encode()
    return q + b"\x00" + struct.pack(">HH", qtype, 1)


def dns_first_a(reply):
    """The first A record's address of a reply, or None."""
    if not reply or len(reply) < 12:
        return None
    an = struct.unpack(">H", reply[6:8])[0]
    i = 12
    while i < len(reply) and reply[i] != 0:
        i += reply[i] + 1
    i += 5
    for _ in range(an):
        if i + 12 > len(reply):
            return None
        i += 2 if reply[i] & 0xC0 == 0xC0 else 0
        rtype, _, _, rdlen = struct.unpack(">HHIH", reply[i:i + 10])
        i += 10
        if rtype == 1 and rdlen == 4:
            return socket.inet_ntoa(reply[i:i + 4])
        i += rdlen
    return None


def dns_ask(port, name, timeout=2):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
        u.settimeout(timeout)
        u.sendto(dns_query(name), ("127.0.0.1", port))
        try:
            return dns_first_a(u.recv(4096))
        except OSError:
            return None


def dns_ask_tcp(port, name):
    try:
        s = connect(port, 3)
        q = dns_query(name)
        s.sendall(struct.pack(">H", len(q)) + q)
        n = struct.unpack(">H", s.recv(2))[0]
        data = b""
        while len(data) < n:
            b = s.recv(n - len(data))
            if not b:
                break
            data += b
        s.close()
        return dns_first_a(data)
    except (OSError, struct.error):
        return None


def mutate(data, rnd):
    b = bytearray(data)
    for _ in range(rnd.randint(1, 4)):
        op = rnd.randrange(5)
        if op == 0 and b:
            b[rnd.randrange(len(b))] = rnd.randrange(256)
        elif op == 1 and b:
            del b[rnd.randrange(len(b)):]
        elif op == 2:
            b[rnd.randrange(len(b) + 1):0] = bytes(rnd.randrange(256) for _ in range(rnd.randint(1, 16)))
        elif op == 3 and b:
            i = rnd.randrange(len(b))
            b[i:i] = b[i:i + rnd.randint(1, 64)] * rnd.randint(1, 50)
        else:
            b = bytearray(rnd.randbytes(rnd.randint(1, 64))) + b
    return bytes(b)


def run_parallel(items, fn, threads=32):
    it = iter(items)
    lock = threading.Lock()

    def worker():
        while True:
            with lock:
                try:
                    x = next(it)
                except StopIteration:
                    return
            fn(x)

    ts = [threading.Thread(target=worker) for _ in range(threads)]
    for t in ts:
        t.start()
    for t in ts:
        t.join()


# ---- the checks ------------------------------------------------------------------------------------

ROUTES = [
    ("GET", "/"), ("GET", "/version"), ("GET", "/traffic"), ("GET", "/memory"), ("GET", "/logs"),
    ("GET", "/configs"), ("PUT", "/configs"), ("PATCH", "/configs"), ("POST", "/configs/geo"),
    ("POST", "/restart"), ("POST", "/upgrade"), ("POST", "/upgrade/ui"), ("POST", "/upgrade/geo"),
    ("GET", "/proxies"), ("GET", "/proxies/DIRECT"), ("GET", "/proxies/DIRECT/delay"),
    ("PUT", "/proxies/DIRECT"), ("DELETE", "/proxies/DIRECT"), ("GET", "/group"), ("GET", "/group/g"),
    ("GET", "/group/g/delay"), ("GET", "/providers/proxies"), ("GET", "/providers/proxies/p"),
    ("PUT", "/providers/proxies/p"), ("GET", "/providers/proxies/p/healthcheck"),
    ("GET", "/providers/proxies/p/DIRECT"), ("GET", "/providers/proxies/p/DIRECT/healthcheck"),
    ("GET", "/providers/rules"), ("PUT", "/providers/rules/r"), ("GET", "/connections"),
    ("DELETE", "/connections"), ("DELETE", "/connections/1"), ("GET", "/rules"), ("PATCH", "/rules/disable"),
    ("GET", "/dns/query?name=a.test"), ("POST", "/cache/fakeip/flush"), ("POST", "/cache/dns/flush"),
    ("PUT", "/debug/gc"), ("GET", "/debug/pprof"), ("GET", "/nothing-here"),
]


def credential_variants():
    basic = base64.b64encode(f":{SECRET}".encode()).decode()
    return [
        ("none", b""), ("empty", b"Authorization: \r\n"), ("scheme only", b"Authorization: Bearer\r\n"),
        ("scheme and blank", b"Authorization: Bearer \r\n"), ("wrong", b"Authorization: Bearer wrong\r\n"),
        ("lower-case scheme", f"Authorization: bearer {SECRET}\r\n".encode()),
        ("tab separator", f"Authorization: Bearer\t{SECRET}\r\n".encode()),
        ("two blanks", f"Authorization: Bearer  {SECRET}\r\n".encode()),
        ("basic", f"Authorization: Basic {basic}\r\n".encode()),
        ("bare secret", f"Authorization: {SECRET}\r\n".encode()),
        ("prefix", f"Authorization: Bearer {SECRET[:-1]}\r\n".encode()),
        ("longer", f"Authorization: Bearer {SECRET}x\r\n".encode()),
        ("upper case", f"Authorization: Bearer {SECRET.upper()}\r\n".encode()),
        ("NUL inside", f"Authorization: Bearer {SECRET}\x00\r\n".encode()),
        ("other header", f"X-Authorization: Bearer {SECRET}\r\n".encode()),
        ("proxy header", f"Proxy-Authorization: Bearer {SECRET}\r\n".encode()),
        ("query token without upgrade", b"?token=" + SECRET.encode()),
    ]


def check_controller_auth(ports):
    bad = []
    tried = 0
    for method, path in ROUTES:
        for name, header in credential_variants():
            p, h = path, header
            if header.startswith(b"?"):
                p = path + ("&" if "?" in path else "?") + header[1:].decode()
                h = b""
            tried += 1
            status = controller(ports["ctl"], method, p, h)
            # A head with a NUL byte may be refused before it is routed.
            if status != 401 and not (name == "NUL inside" and status == 400):
                bad.append(f"{method} {p} [{name}] -> {status}")
    # Streams asked for by WebSocket upgrade with a wrong token, and path tricks.
    ws = b"Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n" \
         b"Sec-WebSocket-Version: 13\r\n"
    for path in ("/traffic?token=wrong", "/logs?token=", "/connections?token=x&token=" + SECRET,
                 "/memory?token=" + SECRET.upper()):
        tried += 1
        status = controller(ports["ctl"], "GET", path, ws)
        if status != 401:
            bad.append(f"GET {path} [websocket] -> {status}")
    for path in ("//version", "/version/", "/VERSION", "/%76ersion", "http://x/version", "/./version",
                 "/ui/../version", "*", "/version#x"):
        tried += 1
        status = controller(ports["ctl"], "GET", path)
        if 200 <= status < 400:
            bad.append(f"GET {path} [none] -> {status}")
    good = controller(ports["ctl"], "GET", "/version", f"Authorization: Bearer {SECRET}\r\n".encode())
    ok = not bad and good == 200
    report("controller auth", ok,
           f"{len(ROUTES)} routes x {len(credential_variants())} credential variants and 13 more probes "
           f"({tried} requests): {len(bad)} not refused{': ' + '; '.join(bad[:5]) if bad else ''}; "
           f"the right secret gets {good}")


def check_socks_fuzz(ports, origin_port, rnd, count):
    seeds = [
        b"\x05\x01\x00\x05\x01\x00\x01\x7f\x00\x00\x01" + struct.pack(">H", origin_port),
        b"\x05\x02\x00\x02\x05\x01\x00\x03\x09localhost" + struct.pack(">H", origin_port),
        b"\x05\x01\x02\x01\x04user\x04pass\x05\x01\x00\x04" + b"\x00" * 15 + b"\x01\x00\x50",
        b"\x04\x01" + struct.pack(">H", origin_port) + b"\x7f\x00\x00\x01user\x00",
        b"\x04\x01\x00\x50\x00\x00\x00\x01\x00evil.test\x00",
        b"\x05\x01\x00\x05\x03\x00\x01\x00\x00\x00\x00\x00\x00",
    ]
    cases = [(rnd.choice([ports["socks"], ports["mixed"]]), mutate(rnd.choice(seeds), rnd)) for _ in range(count)]
    run_parallel(cases, lambda c: exchange(c[0], c[1], timeout=0.3), threads=48)
    # Not SOCKS5 in the request: closed without a success reply.
    req4 = exchange(ports["socks"], b"\x05\x01\x00\x04\x01\x00\x01\x7f\x00\x00\x01" + struct.pack(">H", origin_port))
    version_refused = req4 is not None and not req4.startswith(b"\x05\x00\x05\x00")
    ok = core.alive() and version_refused and socks_get_via(ports["socks"], origin_port) and \
        socks_get_via(ports["mixed"], origin_port)
    report("SOCKS fuzz", ok, f"{count} mutated SOCKS4/5 handshakes on the SOCKS and mixed ports; a request of "
           f"version 4 after a SOCKS5 greeting {'refused' if version_refused else 'ANSWERED'}; "
           f"good handshakes afterwards {'work' if ok else 'FAIL'}")


def recording_origin():
    got = []
    done = threading.Event()

    def handler(c):
        data = b""
        c.settimeout(5)
        answered = False
        try:
            while True:
                b = c.recv(65536)
                if not b:
                    break
                data += b
                if not answered and b"\r\n\r\n" in data:
                    answered = True
                    c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")
        except OSError:
            pass
        got.append(data)
        done.set()
        c.close()

    port, ls = start_thread_server(handler)
    return port, ls, got, done


def check_http_fuzz(ports, origin_port, rnd, count):
    target = f"http://127.0.0.1:{origin_port}/"
    seeds = [
        f"GET {target} HTTP/1.1\r\nHost: 127.0.0.1\r\nProxy-Connection: keep-alive\r\n\r\n".encode(),
        f"POST {target} HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello".encode(),
        f"POST {target} HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n".encode(),
        f"CONNECT 127.0.0.1:{origin_port} HTTP/1.1\r\n\r\nGET / HTTP/1.0\r\n\r\n".encode(),
        f"GET {target} HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n".encode(),
        f"GET {target} HTTP/1.1\r\nProxy-Authorization: Basic dXNlcjpwYXNz\r\n\r\n".encode(),
    ]
    cases = [(rnd.choice([ports["http"], ports["mixed"]]), mutate(rnd.choice(seeds), rnd)) for _ in range(count)]
    run_parallel(cases, lambda c: exchange(c[0], c[1], timeout=0.3), threads=48)

    smuggled = b"GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n"
    probes = [
        ("length and chunked", b"Content-Length: 4\r\nTransfer-Encoding: chunked\r\n", b"0\r\n\r\n" + smuggled,
         b" 400 ", None),
        ("chunk data without CRLF", b"Transfer-Encoding: chunked\r\n", b"5\r\nhelloXX0\r\n\r\n", b" 400 ", None),
        ("connection names the length", b"Connection: Host, Content-Length\r\nContent-Length: 5\r\n",
         b"hello" + smuggled, b" 200 ", b"Content-Length: 5"),
    ]
    probe_bad = []
    for name, fields, body, want, forwarded_has in probes:
        oport, ls, got, done = recording_origin()
        req = f"POST http://127.0.0.1:{oport}/ HTTP/1.1\r\nHost: 127.0.0.1:{oport}\r\n".encode() + fields + \
            b"\r\n" + body
        out = exchange(ports["http"], req) or b""
        if want not in out.split(b"\r\n", 1)[0]:
            probe_bad.append(f"{name}: answered {out[:40]!r}")
        if forwarded_has is not None:
            done.wait(5)
            fwd = got[0] if got else b""
            if forwarded_has not in fwd or b"smuggled" in fwd:
                probe_bad.append(f"{name}: origin got {fwd[:120]!r}")
        ls.close()
    ok = core.alive() and not probe_bad and http_get_via(ports["http"], origin_port) and \
        http_get_via(ports["mixed"], origin_port)
    report("HTTP fuzz", ok, f"{count} mutated proxy requests on the HTTP and mixed ports and {len(probes)} "
           f"smuggling probes ({'; '.join(probe_bad) if probe_bad else 'all refused or framed'}); good requests "
           f"afterwards {'work' if ok else 'FAIL'}")


def check_dns(ports, rnd, count):
    seeds = [dns_query("a.example.com"), dns_query("b.test", 28), dns_query("c.test", 65)]
    loop = struct.pack(">HHHHHH", 1, 0x0100, 1, 0, 0, 0) + b"\xc0\x0c\x00\x01\x00\x01"  # points at itself
    many = struct.pack(">HHHHHH", 2, 0x0100, 65535, 65535, 65535, 65535) + b"\x00\x00\x01\x00\x01"
    edns = dns_query("d.test")[:10] + b"\x00\x01" + dns_query("d.test")[12:] + \
        b"\x00\x00\x29\xff\xff\x00\x00\x00\x00\xff\xff" + b"\x00\x08\xff\xf0" + b"\x00" * 3
    labels = struct.pack(">HHHHHH", 3, 0x0100, 1, 0, 0, 0) + b"\x01a" * 127 + b"\x00\x00\x01\x00\x01"
    fixed = [loop, many, edns, labels, b"", b"\x00", b"\xff" * 512, b"\x00" * 12, bytes(4096)]
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
        for i in range(count):
            pkt = fixed[i % len(fixed)] if i % 10 == 0 else mutate(rnd.choice(seeds), rnd)
            u.sendto(pkt, ("127.0.0.1", ports["dns"]))
            if i % 500 == 0:
                time.sleep(0.01)
    tcp_cases = [b"\x00", b"\xff\xff", b"\xff\xff" + b"x" * 100, struct.pack(">H", len(loop)) + loop,
                 struct.pack(">H", 0), struct.pack(">H", 12) + b"\x00" * 12] + \
        [struct.pack(">H", len(m)) + m for m in (mutate(rnd.choice(seeds), rnd) for _ in range(300))]
    run_parallel(tcp_cases, lambda c: exchange(ports["dns"], c, timeout=0.5), threads=32)
    time.sleep(0.5)
    udp_ok = dns_ask(ports["dns"], "good.example.com") is not None
    tcp_ok = dns_ask_tcp(ports["dns"], "good2.example.com") is not None
    ok = core.alive() and udp_ok and tcp_ok
    report("DNS hostile packets", ok, f"{count} malformed UDP messages (compression loop, 65535 counts, bad EDNS, "
           f"127 labels, empty, random) and {len(tcp_cases)} TCP ones; a good query afterwards over UDP "
           f"{'answered' if udp_ok else 'NOT answered'}, over TCP {'answered' if tcp_ok else 'NOT answered'}")


def check_full_disk(ports, home, tmpfs, names):
    if not tmpfs:
        report("full disk", False, "not run: no tmpfs could be mounted for the home directory")
        return
    filler = os.path.join(home, "filler")
    with open(filler, "wb") as f:
        try:
            while True:
                f.write(b"\0" * 65536)
                f.flush()
        except OSError:
            pass
    answers = {}
    for i in range(names):
        name = f"n{i}.full.test"
        answers[name] = dns_ask(ports["dns"], name)
    time.sleep(1.0)
    changed = [n for n, a in answers.items() if a is None or dns_ask(ports["dns"], n) != a]
    warnings = core.link.count_logs("write cache to")
    dropped = core.link.count_logs("dropping the oldest")
    os.remove(filler)
    ok = core.alive() and not changed and warnings <= 3 and dropped == 0
    report("full disk", ok, f"{names} names asked with the home directory's tmpfs full: {len(changed)} answers "
           f"changed or missing on the second ask; {warnings} cache write warnings, {dropped} drops")


def check_never_read(ports, clients):
    port, ls = start_thread_server(endless)
    base = core.rss_mib()
    socks = []
    for _ in range(clients):
        try:
            s = connect(ports["http"], 5)
            s.sendall(f"GET http://127.0.0.1:{port}/ HTTP/1.1\r\nHost: x\r\n\r\n".encode())
            socks.append(s)
        except OSError:
            pass
    time.sleep(4)
    peak = core.rss_mib()
    works = http_get_via(ports["mixed"], origin_port)
    for s in socks:
        s.close()
    ls.close()
    time.sleep(1)
    after = core.rss_mib()
    ok = core.alive() and works and peak - base < 256
    report("clients that never read", ok, f"{len(socks)} downloads of an endless body through the HTTP port, none "
           f"read: memory {base:.0f} -> {peak:.0f} MiB (then {after:.0f}); other requests meanwhile "
           f"{'work' if works else 'FAIL'}")


IDLE_WORKER = r"""
import socket, sys
port, n = int(sys.argv[1]), int(sys.argv[2])
held, failed, streak = [], 0, 0
for _ in range(n):
    if streak >= 20:  # the listener's backlog is full: the rest would only wait
        failed += 1
        continue
    try:
        held.append(socket.create_connection(("127.0.0.1", port), timeout=0.3))
        streak = 0
    except OSError:
        failed += 1
        streak += 1
print(len(held), failed, flush=True)
sys.stdin.read()
"""


def check_idle(ports, total):
    workers = []
    per = 9000
    left = total
    i = 0
    while left > 0:
        n = min(per, left)
        port = [ports["mixed"], ports["http"], ports["socks"]][i % 3]
        workers.append(subprocess.Popen([sys.executable, "-c", IDLE_WORKER, str(port), str(n)],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True))
        left -= n
        i += 1
    held = failed = 0
    for w in workers:
        h, f = map(int, w.stdout.readline().split())
        held += h
        failed += f
    peak_fds = core.fds()
    alive_while = core.alive()
    for w in workers:
        w.stdin.close()
        w.wait()
    recovered = False
    deadline = time.time() + 20
    while time.time() < deadline and not recovered:
        recovered = http_get_via(ports["http"], origin_port) and socks_get_via(ports["socks"], origin_port)
        if not recovered:
            time.sleep(0.5)
    soft, _ = resource.getrlimit(resource.RLIMIT_NOFILE)
    ok = alive_while and core.alive() and recovered
    report(f"{total} idle connections", ok, f"{held} connected ({failed} not) to the proxy ports; core held "
           f"{peak_fds} descriptors (limit {soft}); after their release the ports "
           f"{'answer again' if recovered else 'DO NOT answer'}")


def check_fd_limit(ports):
    pid = core.proc.pid
    old = resource.prlimit(pid, resource.RLIMIT_NOFILE)
    cap = core.fds() + 40
    resource.prlimit(pid, resource.RLIMIT_NOFILE, (cap, old[1]))
    held = []
    for port in [ports["mixed"]] * 150 + [ports["ctl"]] * 30 + [ports["dns"]] * 30:
        try:
            held.append(socket.create_connection(("127.0.0.1", port), timeout=1))
        except OSError:
            pass
    time.sleep(2)
    for s in held:
        s.close()
    resource.prlimit(pid, resource.RLIMIT_NOFILE, old)
    checks = {}
    deadline = time.time() + 20
    while time.time() < deadline:
        checks = {
            "proxy": http_get_via(ports["mixed"], origin_port),
            "controller": controller(ports["ctl"], "GET", "/version",
                                     f"Authorization: Bearer {SECRET}\r\n".encode(), timeout=2) == 200,
            "DNS over TCP": dns_ask_tcp(ports["dns"], "after.limit.test") is not None,
            "DNS over UDP": dns_ask(ports["dns"], "after.limit2.test") is not None,
        }
        if all(checks.values()):
            break
        time.sleep(1)
    ok = core.alive() and all(checks.values())
    report("descriptor exhaustion", ok, f"limit lowered to {cap} under {len(held)} connections to the proxy, "
           f"controller and DNS ports, then restored: " +
           ", ".join(f"{k} {'answers' if v else 'DOES NOT answer'}" for k, v in checks.items()))


def main():
    global core, origin_port
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--core", default=os.path.join(here, "..", "build", "release", "core", "core"))
    ap.add_argument("--scale", type=float, default=1.0)
    args = ap.parse_args()
    faulthandler.register(signal.SIGUSR1)  # kill -USR1 prints where the suite is
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))  # core inherits it

    home = tempfile.mkdtemp(prefix="korvex-attack-home-")
    tmpfs = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=4m", "tmpfs", home],
                           stderr=subprocess.DEVNULL).returncode == 0
    ports = {k: free_port() for k in ("mixed", "socks", "http", "ctl", "dns")}
    config = f"""\
mixed-port: {ports['mixed']}
socks-port: {ports['socks']}
port: {ports['http']}
bind-address: 127.0.0.1
allow-lan: false
mode: rule
log-level: info
external-controller: 127.0.0.1:{ports['ctl']}
secret: "{SECRET}"
profile:
  store-fake-ip: true
dns:
  enable: true
  listen: 127.0.0.1:{ports['dns']}
  enhanced-mode: fake-ip
  fake-ip-range: 198.18.0.1/16
  nameserver:
    - system
rules:
  - MATCH,DIRECT
"""
    origin = ThreadingHTTPServer(("127.0.0.1", 0), Origin)
    origin.daemon_threads = True
    threading.Thread(target=origin.serve_forever, daemon=True).start()
    origin_port = origin.server_address[1]
    rnd = random.Random(36)
    scale = args.scale
    print(f"attacking {args.core} (home {home}{' on a 4 MiB tmpfs' if tmpfs else ''})", flush=True)
    core = Core(args.core, home, config)
    try:
        check_controller_auth(ports)
        check_socks_fuzz(ports, origin_port, rnd, int(12000 * scale))
        check_http_fuzz(ports, origin_port, rnd, int(6000 * scale))
        check_dns(ports, rnd, int(25000 * scale))
        check_full_disk(ports, home, tmpfs, int(3000 * scale))
        check_never_read(ports, int(200 * scale))
        check_idle(ports, int(20000 * scale))
        check_fd_limit(ports)
    finally:
        alive = core.alive()
        core.stop()
        if tmpfs:
            # The files of a process just ended may hold the mount for a moment.
            for _ in range(20):
                if subprocess.run(["umount", home], stderr=subprocess.DEVNULL).returncode == 0:
                    break
                time.sleep(0.5)
            else:
                subprocess.run(["umount", "-l", home])
        shutil.rmtree(home, ignore_errors=True)
    if not alive:
        report("core survived", False, "core is no longer running")
    passed = sum(results)
    print(f"{passed} passed, {len(results) - passed} failed", flush=True)
    return 0 if passed == len(results) else 1


if __name__ == "__main__":
    sys.exit(main())
