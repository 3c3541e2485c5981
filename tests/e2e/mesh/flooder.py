#!/usr/bin/python3
# Floods an SSH port: keeps COUNT connections open, every other one sending an SSH identification line and
# nothing more, and opens a new one at once for each that the server ends. Without more arguments it connects
# to 127.0.0.1:PORT itself, as a local process does; with SOCKS_PORT and ADDRESS it goes through that SOCKS5
# port to ADDRESS:PORT, as a mesh node does through its daemon. It prints "flooding" once the first COUNT are
# open, and on a line of input the number of connections it opened, then exits.
import ctypes
import os
import select
import selectors
import signal
import socket
import struct
import sys

port, count = int(sys.argv[1]), int(sys.argv[2])
socks = (int(sys.argv[3]), sys.argv[4]) if len(sys.argv) > 4 else None
sel = selectors.DefaultSelector()
opened = 0
# Ends with the test that started it.
ctypes.CDLL(None).prctl(1, signal.SIGTERM)


def finish_when_told():
    if select.select([sys.stdin], [], [], 0)[0]:
        os.read(sys.stdin.fileno(), 4096)
        print(opened, flush=True)
        sys.exit(0)


def connect():
    if socks is None:
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setblocking(False)
        try:
            s.connect(("127.0.0.1", port))
        except BlockingIOError:
            pass
        return s
    s = socket.create_connection(("127.0.0.1", socks[0]), timeout=2)
    s.sendall(b"\x05\x01\x00")
    s.recv(2)
    s.sendall(b"\x05\x01\x00\x01" + socket.inet_aton(socks[1]) + struct.pack(">H", port))
    reply = s.recv(10)
    if len(reply) < 2 or reply[1] != 0:
        raise OSError("refused by the SOCKS port")
    s.setblocking(False)
    return s


def open_one(i):
    global opened
    finish_when_told()
    try:
        s = connect()
    except OSError:
        return
    opened += 1
    if i % 2 == 1:
        try:
            s.send(b"SSH-2.0-flood\r\n")
        except OSError:
            pass
    sel.register(s, selectors.EVENT_READ, i)


for i in range(count):
    open_one(i)
print("flooding", flush=True)
sel.register(sys.stdin, selectors.EVENT_READ, None)
while True:
    for key, _ in sel.select():
        if key.data is None:
            finish_when_told()
            continue
        s = key.fileobj
        try:
            data = s.recv(4096)
        except OSError:
            data = b""
        if data:
            continue
        sel.unregister(s)
        s.close()
        open_one(key.data)
