#!/usr/bin/python3
"""A scripted DNS upstream for the DNS module's tests, on 127.0.0.1 (UDP and TCP on one free port).

Prints "PORT <n>" once both sockets listen. Answers by the question's name (as received):
  tc.test.            UDP: an empty answer with TC set; TCP: A 192.0.2.1
  tcboth.test.        TC on both; the TCP answer carries A 192.0.2.2
  wrongid.test.       UDP: first an answer with another id, 0.2 s later the right one (A 192.0.2.3)
  servfail.test. / refused.test.   that rcode
  ttl0.test.          A 192.0.2.4 with TTL 0
  ttls.test.          A 192.0.2.4 TTL 60 and A 192.0.2.5 TTL 120
  opt.test.           A 192.0.2.6 TTL 60 and an OPT record (TTL field 0)
  slowaaaa.test.      A 192.0.2.7 at once; AAAA 2001:db8::7 after 2 s
  failaslowaaaa.test. A: SERVFAIL; AAAA 2001:db8::8 after 2 s
  slow.test.          A 192.0.2.9 after 1 s
  cname.test.         only a CNAME to nowhere.test.
  nx.test.            NXDOMAIN, no records;  nxsoa.test.  NXDOMAIN with an SOA of TTL 300
  badlen.test.        TCP: a length of 300 followed by 10 bytes, then the end of the stream
  count.<name> TXT    how many queries for <name> arrived so far
  ecs*.test. TXT      the client-subnet option received ("203.0.113.0/24"), or "none"
  anything else       A 192.0.2.99 TTL 60 (AAAA 2001:db8::99)
Options: --rcode N answers every other query with rcode N; --delay S waits S seconds first;
--udp-only listens on UDP alone and holds the TCP port unlistened, so a dial there is refused.
"""
import socket
import struct
import sys
import threading
import time

from dnslib import AAAA, CNAME, EDNS0, QTYPE, RCODE, RR, SOA, TXT, A, DNSRecord

opts = sys.argv[1:]
force_rcode = int(opts[opts.index("--rcode") + 1]) if "--rcode" in opts else None
delay_all = float(opts[opts.index("--delay") + 1]) if "--delay" in opts else 0.0
udp_only = "--udp-only" in opts

counts = {}
lock = threading.Lock()


def count(name):
    with lock:
        counts[name] = counts.get(name, 0) + 1


def reply_for(req, tcp):
    """A list of (delay, wire bytes) to send."""
    q = req.q
    name = str(q.qname)
    qtype = q.qtype
    if name.startswith("count.") and qtype == QTYPE.TXT:
        r = req.reply()
        with lock:
            n = counts.get(name[len("count."):], 0)
        r.add_answer(RR(q.qname, QTYPE.TXT, rdata=TXT(str(n)), ttl=0))
        return [(0, r.pack())]
    count(name)
    r = req.reply()
    if force_rcode is not None and name not in ("slow.test.",):
        r.header.rcode = force_rcode
        return [(delay_all, r.pack())]
    lname = name.lower()
    if lname == "tc.test.":
        if tcp:
            r.add_answer(RR(q.qname, QTYPE.A, rdata=A("192.0.2.1"), ttl=60))
        else:
            r.header.tc = 1
    elif lname == "tcboth.test.":
        r.header.tc = 1
        if tcp:
            r.add_answer(RR(q.qname, QTYPE.A, rdata=A("192.0.2.2"), ttl=60))
    elif lname == "wrongid.test.":
        r.add_answer(RR(q.qname, QTYPE.A, rdata=A("192.0.2.3"), ttl=60))
        wrong = DNSRecord.parse(r.pack())
        wrong.header.id = (req.header.id + 1) & 0xFFFF
        wrong.rr = [RR(q.qname, QTYPE.A, rdata=A("198.51.100.1"), ttl=60)]
        return [(0, wrong.pack()), (0.2, r.pack())]
    elif lname == "servfail.test.":
        r.header.rcode = RCODE.SERVFAIL
    elif lname == "refused.test.":
        r.header.rcode = RCODE.REFUSED
    elif lname == "ttl0.test.":
        r.add_answer(RR(q.qname, QTYPE.A, rdata=A("192.0.2.4"), ttl=0))
    elif lname == "ttls.test.":
        r.add_answer(RR(q.qname, QTYPE.A, rdata=A("192.0.2.4"), ttl=60))
        r.add_answer(RR(q.qname, QTYPE.A, rdata=A("192.0.2.5"), ttl=120))
    elif lname == "opt.test.":
        r.add_answer(RR(q.qname, QTYPE.A, rdata=A("192.0.2.6"), ttl=60))
        r.add_ar(EDNS0(udp_len=1232))
    elif lname == "slowaaaa.test.":
        if qtype == QTYPE.AAAA:
            r.add_answer(RR(q.qname, QTYPE.AAAA, rdata=AAAA("2001:db8::7"), ttl=60))
            return [(2.0, r.pack())]
        r.add_answer(RR(q.qname, QTYPE.A, rdata=A("192.0.2.7"), ttl=60))
    elif lname == "failaslowaaaa.test.":
        if qtype == QTYPE.AAAA:
            r.add_answer(RR(q.qname, QTYPE.AAAA, rdata=AAAA("2001:db8::8"), ttl=60))
            return [(2.0, r.pack())]
        r.header.rcode = RCODE.SERVFAIL
    elif lname == "slow.test.":
        r.add_answer(RR(q.qname, QTYPE.A, rdata=A("192.0.2.9"), ttl=60))
        return [(1.0, r.pack())]
    elif lname == "cname.test.":
        r.add_answer(RR(q.qname, QTYPE.CNAME, rdata=CNAME("nowhere.test."), ttl=60))
    elif lname == "nx.test.":
        r.header.rcode = RCODE.NXDOMAIN
    elif lname == "nxsoa.test.":
        r.header.rcode = RCODE.NXDOMAIN
        r.add_auth(RR("test.", QTYPE.SOA, rdata=SOA("ns.test.", "admin.test.", (1, 2, 3, 4, 300)), ttl=300))
    elif lname.startswith("ecs") and lname.endswith(".test.") and qtype == QTYPE.TXT:
        r.add_answer(RR(q.qname, QTYPE.TXT, rdata=TXT(client_subnet(req)), ttl=60))
    elif lname == "badlen.test." and tcp:
        return [(0, None)]
    elif qtype == QTYPE.AAAA:
        r.add_answer(RR(q.qname, QTYPE.AAAA, rdata=AAAA("2001:db8::99"), ttl=60))
    elif qtype == QTYPE.A:
        r.add_answer(RR(q.qname, QTYPE.A, rdata=A("192.0.2.99"), ttl=60))
    return [(delay_all, r.pack())]


def client_subnet(req):
    for rr in req.ar:
        if rr.rtype != QTYPE.OPT:
            continue
        for opt in rr.rdata:
            if opt.code == 8 and len(opt.data) >= 4:
                family, source = struct.unpack("!HB", opt.data[:3])
                addr = opt.data[4:]
                if family == 1:
                    addr = (addr + bytes(4))[:4]
                    return "%s/%d" % (socket.inet_ntop(socket.AF_INET, addr), source)
                addr = (addr + bytes(16))[:16]
                return "%s/%d" % (socket.inet_ntop(socket.AF_INET6, addr), source)
    return "none"


def serve_udp(sock, data, peer):
    try:
        req = DNSRecord.parse(data)
    except Exception:
        return
    for delay, wire in reply_for(req, False):
        if delay:
            time.sleep(delay)
        sock.sendto(wire, peer)


def read_exact(conn, n):
    buf = b""
    while len(buf) < n:
        chunk = conn.recv(n - len(buf))
        if not chunk:
            return None
        buf += chunk
    return buf


def serve_tcp(conn):
    with conn:
        while True:
            head = read_exact(conn, 2)
            if head is None:
                return
            data = read_exact(conn, struct.unpack("!H", head)[0])
            if data is None:
                return
            req = DNSRecord.parse(data)
            for delay, wire in reply_for(req, True):
                if delay:
                    time.sleep(delay)
                if wire is None:
                    conn.sendall(struct.pack("!H", 300) + b"\0" * 10)
                    return
                conn.sendall(struct.pack("!H", len(wire)) + wire)


def main():
    while True:
        udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        udp.bind(("127.0.0.1", 0))
        port = udp.getsockname()[1]
        tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        tcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            tcp.bind(("127.0.0.1", port))
        except OSError:
            udp.close()
            tcp.close()
            continue
        if udp_only:
            # Bound but not listening: nothing else can take the TCP port, and a dial there is refused.
            break
        tcp.listen(64)
        threading.Thread(target=lambda: accept_loop(tcp), daemon=True).start()
        break
    print("PORT %d" % port, flush=True)
    while True:
        data, peer = udp.recvfrom(65535)
        threading.Thread(target=serve_udp, args=(udp, data, peer), daemon=True).start()


def accept_loop(tcp):
    while True:
        conn, _ = tcp.accept()
        threading.Thread(target=serve_tcp, args=(conn,), daemon=True).start()


if __name__ == "__main__":
    main()
