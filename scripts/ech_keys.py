#!/usr/bin/env python3
"""Writes a fresh ECH key: the "ECH KEYS" PEM block a listener's `ech-key` takes, and the
ECHConfigList (standard base64) a client's `ech-opts: config` takes.

Usage: scripts/ech_keys.py PUBLIC_NAME [--config-id N] [--max-name-length N] [--keys FILE] [--list FILE]

The key is DHKEM(X25519, HKDF-SHA256) with HKDF-SHA256 and AES-128-GCM or ChaCha20-Poly1305. Without
--keys the PEM block goes to standard output, without --list the base64 list follows it. The key file
is written readable by its owner only.
"""
import argparse
import base64
import os
import struct
import sys

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey


def vec(width, data):
    return len(data).to_bytes(width, "big") + data


def main():
    p = argparse.ArgumentParser(description="Writes a fresh ECH key and its ECHConfigList.")
    p.add_argument("public_name")
    p.add_argument("--config-id", type=int, default=0)
    p.add_argument("--max-name-length", type=int, default=0)
    p.add_argument("--keys", help="file for the ECH KEYS PEM block")
    p.add_argument("--list", help="file for the base64 ECHConfigList")
    a = p.parse_args()
    name = a.public_name.encode()
    if not 1 <= len(name) <= 255 or not 0 <= a.config_id <= 255 or not 0 <= a.max_name_length <= 255:
        p.error("public name of 1 to 255 bytes, config id and maximum name length 0 to 255")

    key = X25519PrivateKey.generate()
    raw = serialization.Encoding.Raw
    private = key.private_bytes(raw, serialization.PrivateFormat.Raw, serialization.NoEncryption())
    public = key.public_key().public_bytes(raw, serialization.PublicFormat.Raw)
    suites = struct.pack(">HHHH", 1, 1, 1, 3)
    contents = (bytes([a.config_id]) + struct.pack(">H", 0x0020) + vec(2, public) + vec(2, suites) +
                bytes([a.max_name_length]) + vec(1, name) + vec(2, b""))
    config = struct.pack(">H", 0xFE0D) + vec(2, contents)
    config_list = vec(2, config)

    body = base64.b64encode(vec(2, private) + vec(2, config)).decode()
    pem = "-----BEGIN ECH KEYS-----\n"
    pem += "".join(body[i:i + 64] + "\n" for i in range(0, len(body), 64))
    pem += "-----END ECH KEYS-----\n"
    listed = base64.b64encode(config_list).decode() + "\n"

    if a.keys:
        fd = os.open(a.keys, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "w") as f:
            f.write(pem)
    else:
        sys.stdout.write(pem)
    if a.list:
        with open(a.list, "w") as f:
            f.write(listed)
    else:
        sys.stdout.write(listed)


if __name__ == "__main__":
    main()
