#!/usr/bin/env python3
"""A small control program for `core`: it listens on a Unix socket, starts `core` pointed at it, and
drives it over the control link (initZarth, setupConfig, startListener, startLog), printing the log
lines `core` pushes. Ctrl-C shuts `core` down and ends both.

Usage: scripts/run_core.py [--core PATH] [--home DIR] [config.yaml]

Without a configuration file it writes a default one into the home directory: a mixed port on
127.0.0.1:7890, DNS enabled with the system resolvers, and rules ending in MATCH,DIRECT.
"""
import argparse
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

DEFAULT_CONFIG = """\
mixed-port: 7890
bind-address: 127.0.0.1
allow-lan: false
mode: rule
log-level: info
dns:
  enable: true
  listen: 127.0.0.1:1053
  nameserver:
    - system
rules:
  - MATCH,DIRECT
"""


class Link:
    def __init__(self, conn):
        self.conn = conn
        self.next_id = 0
        self.lock = threading.Lock()
        self.replies = {}
        self.cv = threading.Condition(self.lock)
        self.closed = False

    def send(self, method, data=None):
        with self.lock:
            self.next_id += 1
            ident = str(self.next_id)
        line = {"id": ident, "method": method}
        if data is not None:
            line["data"] = data
        self.conn.sendall((json.dumps(line) + "\n").encode())
        return ident

    def call(self, method, data=None, timeout=30):
        ident = self.send(method, data)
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
                        entry = push.get("data") or {}
                        print(f"[{entry.get('LogLevel')}] {entry.get('Payload')}", flush=True)
                    continue
                with self.cv:
                    self.replies[msg.get("id")] = msg
                    self.cv.notify_all()
        with self.cv:
            self.closed = True
            self.cv.notify_all()


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("config", nargs="?", help="configuration file (default: a built-in one)")
    parser.add_argument("--core", default=os.path.join(here, "..", "build", "release", "core", "core"))
    parser.add_argument("--home", help="home directory of core (default: a temporary one)")
    args = parser.parse_args()

    home = args.home or tempfile.mkdtemp(prefix="korvex-home-")
    os.makedirs(home, exist_ok=True)
    target = os.path.join(home, "config.yaml")
    if args.config:
        shutil.copyfile(args.config, target)
    elif not os.path.exists(target):
        with open(target, "w") as f:
            f.write(DEFAULT_CONFIG)

    sock_dir = tempfile.mkdtemp(prefix="korvex-link-")
    path = os.path.join(sock_dir, "control.sock")
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    server.bind(path)
    server.listen(1)
    # The log reaches this program as pushes; core's own copy on standard output is not needed.
    core = subprocess.Popen([args.core, path], stdout=subprocess.DEVNULL)
    server.settimeout(15)
    try:
        conn, _ = server.accept()
    except socket.timeout:
        print("core did not connect", file=sys.stderr)
        core.kill()
        return 1
    link = Link(conn)
    threading.Thread(target=link.read_loop, daemon=True).start()

    link.call("startLog")
    for method, data in (
        ("initZarth", json.dumps({"home-dir": home, "version": 1})),
        ("setupConfig", json.dumps({})),
        ("startListener", None),
    ):
        reply = link.call(method, data)
        result = reply.get("data") if reply else None
        if reply is None or reply.get("code", 0) != 0 or result not in (True, ""):
            print(f"{method}: {result!r}", file=sys.stderr)
    # The handlers only note the request: one that took a lock (Event.set) could find it held by the
    # main thread it interrupted, and wait for itself for ever.
    stop = []
    signal.signal(signal.SIGINT, lambda *_: stop.append(True))
    signal.signal(signal.SIGTERM, lambda *_: stop.append(True))
    print(f"core is running with home {home}; Ctrl-C stops it", flush=True)
    while not stop and core.poll() is None and not link.closed:
        time.sleep(0.2)
    status = 0
    if core.poll() is None:
        link.call("shutdown", timeout=5)
        # The reader thread still sits in recv on this socket: a plain close would leave the
        # connection open until that call returns, and core would never see the link end.
        try:
            conn.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        conn.close()
        try:
            core.wait(timeout=10)
        except subprocess.TimeoutExpired:
            print("core did not leave when the link ended; killed", file=sys.stderr)
            core.kill()
            core.wait()
            status = 1
    shutil.rmtree(sock_dir, ignore_errors=True)
    return status


if __name__ == "__main__":
    sys.exit(main())
