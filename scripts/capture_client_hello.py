#!/usr/bin/env python3
"""Records the ClientHello a browser sends to https://127.0.0.1:<port>/.

Listens on loopback, reads the first TLS record of each connection and writes its bytes (record
header included) to OUT once it holds a whole ClientHello; the connection is then dropped.
Usage: capture_client_hello.py PORT OUT [TIMEOUT_SECONDS]
"""
import socket
import sys


def read_record(conn):
    data = b""
    while len(data) < 5:
        chunk = conn.recv(65536)
        if not chunk:
            return None
        data += chunk
    need = 5 + int.from_bytes(data[3:5], "big")
    while len(data) < need:
        chunk = conn.recv(65536)
        if not chunk:
            return None
        data += chunk
    return data[:need]


def main():
    port, out = int(sys.argv[1]), sys.argv[2]
    timeout = float(sys.argv[3]) if len(sys.argv) > 3 else 60
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", port))
    srv.listen(8)
    srv.settimeout(timeout)
    while True:
        conn, _ = srv.accept()
        conn.settimeout(10)
        try:
            rec = read_record(conn)
        except OSError:
            rec = None
        conn.close()
        # A handshake record carrying a ClientHello.
        if rec and rec[0] == 0x16 and rec[5] == 0x01:
            with open(out, "wb") as f:
                f.write(rec)
            return 0


if __name__ == "__main__":
    sys.exit(main())
