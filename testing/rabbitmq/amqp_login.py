"""Tries one AMQP 0-9-1 login: exits 0 when the broker accepts the account.

Usage: amqp_login.py HOST PORT USER PASSWORD [TIMEOUT_SECONDS]
"""
import socket
import struct
import sys


def read_exact(sock, n):
    buf = b""
    while len(buf) < n:
        chunk = sock.recv(n - len(buf))
        if not chunk:
            raise EOFError("connection closed by the broker")
        buf += chunk
    return buf


def read_method(sock):
    """Returns (class id, method id) of the next method frame."""
    while True:
        kind, _channel, size = struct.unpack(">BHI", read_exact(sock, 7))
        payload = read_exact(sock, size)
        if read_exact(sock, 1) != b"\xce":
            raise ValueError("bad frame end")
        if kind == 1:
            return struct.unpack(">HH", payload[:4])


def shortstr(s):
    return struct.pack(">B", len(s)) + s


def longstr(s):
    return struct.pack(">I", len(s)) + s


def main():
    host, port, user, password = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
    timeout = float(sys.argv[5]) if len(sys.argv) > 5 else 3.0
    with socket.create_connection((host, port), timeout=timeout) as sock:
        sock.sendall(b"AMQP\x00\x00\x09\x01")
        if read_method(sock) != (10, 10):
            return 1
        args = (struct.pack(">I", 0) + shortstr(b"PLAIN")
                + longstr(b"\x00" + user.encode() + b"\x00" + password.encode())
                + shortstr(b"en_US"))
        payload = struct.pack(">HH", 10, 11) + args
        sock.sendall(struct.pack(">BHI", 1, 0, len(payload)) + payload + b"\xce")
        return 0 if read_method(sock) == (10, 30) else 1


if __name__ == "__main__":
    try:
        sys.exit(main())
    except (OSError, EOFError, ValueError, struct.error):
        sys.exit(1)
