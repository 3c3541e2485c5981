"""A peer that asks the mesh SSH server for what the OpenSSH client never sends on its own: channel opens of
every kind the server refuses and global requests that want an answer, each on one logged-in connection, and
prints one JSON object with what came back (the open failure's reason code and text, whether a global request
was granted) and whether the connection still runs a command afterwards.

usage: paramiko_peer.py PORT PRIVATE_KEY_FILE
"""

import json
import socket
import sys

import paramiko

# Each channel type with the fields RFC 4254 and OpenSSH give its open request.
OPENS = [
    ("x11", {"src_addr": ("127.0.0.1", 6010)}),
    ("forwarded-tcpip", {"dest_addr": ("127.0.0.1", 2222), "src_addr": ("127.0.0.1", 40000)}),
    ("direct-streamlocal@openssh.com", {}),
    ("forwarded-streamlocal@openssh.com", {}),
    ("auth-agent@openssh.com", {}),
    ("no-such-channel@example.test", {}),
]

GLOBALS = ["keepalive@openssh.com", "tcpip-forward", "no-such-request@example.test"]


def open_outcome(transport, kind, fields):
    try:
        channel = transport.open_channel(kind, timeout=10, **fields)
    except paramiko.ChannelException as e:
        return {"refused": True, "code": e.code, "text": e.text}
    except paramiko.SSHException as e:
        return {"refused": None, "error": str(e)}
    channel.close()
    return {"refused": False}


def global_outcome(transport, name):
    data = ("127.0.0.1", 0) if name == "tcpip-forward" else None
    granted = transport.global_request(name, data, wait=True)
    return {"granted": granted is not None}


def run_command(transport, command):
    channel = transport.open_session(timeout=10)
    channel.exec_command(command)
    out = b""
    while True:
        chunk = channel.recv(4096)
        if not chunk:
            break
        out += chunk
    status = channel.recv_exit_status()
    channel.close()
    return {"status": status, "out": out.decode()}


def main():
    port, key_file = int(sys.argv[1]), sys.argv[2]
    sock = socket.create_connection(("127.0.0.1", port), timeout=10)
    transport = paramiko.Transport(sock)
    transport.start_client(timeout=10)
    transport.auth_publickey("mesh", paramiko.Ed25519Key.from_private_key_file(key_file))
    result = {
        "opens": {kind: open_outcome(transport, kind, fields) for kind, fields in OPENS},
        "globals": {name: global_outcome(transport, name) for name in GLOBALS},
    }
    result["after"] = run_command(transport, "echo still-here")
    transport.close()
    print(json.dumps(result))


if __name__ == "__main__":
    main()
