#!/usr/bin/python3
"""A scripted DNS-over-HTTPS server over plain HTTP/1.1 on 127.0.0.1 for the DNS module's tests.

Prints "PORT <n>" once it listens. GET /dns-query?dns=<base64url> answers the message with
A 192.0.2.10 (ID kept) as application/dns-message, except:
  request number --stall N (counted from 1): no answer for 3 s, then the connection is dropped
  /missing                 status 404
  /garbage                 status 200 with a body that is not a DNS message
  /wrongid                 the answer carries the query's ID plus one
  --delay S                every answer waits S seconds first
GET /stats returns "requests=<n> connections=<client connections that asked a query> agent=<last User-Agent or none> id=<last message ID>
maxopen=<most query connections open at once> query=<last query>". A connection counts as open until
the client has closed it: at each new one the others are peeked at.
"""
import base64
import socket
import socketserver
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, HTTPServer

from dnslib import QTYPE, RR, A, DNSRecord

stall = set(int(a) for a in sys.argv[sys.argv.index("--stall") + 1].split(",")) if "--stall" in sys.argv else set()
delay = float(sys.argv[sys.argv.index("--delay") + 1]) if "--delay" in sys.argv else 0.0
lock = threading.Lock()
peers = set()
live = set()
state = {"requests": 0, "connections": 0, "agent": "none", "query": "", "id": -1, "maxopen": 0}


def still_open(sock):
    try:
        return sock.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT) != b""
    except BlockingIOError:
        return True
    except OSError:
        return False


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, body, ctype="application/dns-message"):
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        path, _, query = self.path.partition("?")
        if path == "/stats":
            with lock:
                text = ("requests={requests} connections={connections} agent={agent} id={id} maxopen={maxopen} "
                        "query={query}").format(**state)
            return self.reply(200, text.encode(), "text/plain")
        with lock:
            if self.connection not in live:
                live.add(self.connection)
                state["maxopen"] = max(state["maxopen"], sum(1 for c in live if still_open(c)))
            peers.add(self.client_address)
            state["connections"] = len(peers)
            state["requests"] += 1
            n = state["requests"]
            state["agent"] = self.headers.get("User-Agent", "none")
            state["query"] = query
        if n in stall:
            time.sleep(3)
            self.close_connection = True
            return
        if delay:
            time.sleep(delay)
        if path == "/missing":
            return self.reply(404, b"not here", "text/plain")
        if path == "/garbage":
            return self.reply(200, b"\x1b[31mnot dns")
        data = query[len("dns="):]
        msg = DNSRecord.parse(base64.urlsafe_b64decode(data + "=" * (-len(data) % 4)))
        with lock:
            state["id"] = msg.header.id
        if path == "/wrongid":
            msg.header.id = (msg.header.id + 1) & 0xFFFF
        ans = msg.reply()
        ans.add_answer(RR(msg.q.qname, QTYPE.A, rdata=A("192.0.2.10"), ttl=60))
        self.reply(200, ans.pack())


    def finish(self):
        super().finish()
        with lock:
            live.discard(self.connection)


class Server(socketserver.ThreadingMixIn, HTTPServer):
    daemon_threads = True
    request_queue_size = 64


srv = Server(("127.0.0.1", 0), Handler)
print("PORT %d" % srv.server_address[1], flush=True)
srv.serve_forever()
