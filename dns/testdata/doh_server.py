#!/usr/bin/python3
"""A scripted DNS-over-HTTPS server over plain HTTP/1.1 on 127.0.0.1 for the DNS module's tests.

Prints "PORT <n>" once it listens. GET /dns-query?dns=<base64url> answers the message with
A 192.0.2.10 (ID kept) as application/dns-message, except:
  request number --stall N (counted from 1): no answer for 3 s, then the connection is dropped
  /missing                 status 404
  /garbage                 status 200 with a body that is not a DNS message
GET /stats returns "requests=<n> connections=<client connections that asked a query> agent=<last User-Agent or none> id=<last message ID>
query=<last query>".
"""
import base64
import socketserver
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, HTTPServer

from dnslib import QTYPE, RR, A, DNSRecord

stall = set(int(a) for a in sys.argv[sys.argv.index("--stall") + 1].split(",")) if "--stall" in sys.argv else set()
lock = threading.Lock()
peers = set()
state = {"requests": 0, "connections": 0, "agent": "none", "query": "", "id": -1}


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
                text = "requests={requests} connections={connections} agent={agent} id={id} query={query}".format(**state)
            return self.reply(200, text.encode(), "text/plain")
        with lock:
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
        if path == "/missing":
            return self.reply(404, b"not here", "text/plain")
        if path == "/garbage":
            return self.reply(200, b"\x1b[31mnot dns")
        data = query[len("dns="):]
        msg = DNSRecord.parse(base64.urlsafe_b64decode(data + "=" * (-len(data) % 4)))
        with lock:
            state["id"] = msg.header.id
        ans = msg.reply()
        ans.add_answer(RR(msg.q.qname, QTYPE.A, rdata=A("192.0.2.10"), ttl=60))
        self.reply(200, ans.pack())


class Server(socketserver.ThreadingMixIn, HTTPServer):
    daemon_threads = True


srv = Server(("127.0.0.1", 0), Handler)
print("PORT %d" % srv.server_address[1], flush=True)
srv.serve_forever()
