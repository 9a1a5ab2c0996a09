"""A SOCKS5 proxy for tests (RFC 1928 with the user/password method of RFC
1929): CONNECT only, to any host. Prints "PORT <n>" when ready, appends
"CONNECT <host>:<port> user=<name>" to the --log file for each tunnel, and runs
until its standard input closes."""
import argparse
import socket
import struct
import sys
import threading


def recv_exact(s, n):
    data = b""
    while len(data) < n:
        chunk = s.recv(n - len(data))
        if not chunk:
            raise ConnectionError("short read")
        data += chunk
    return data


def pipe(a, b):
    try:
        while True:
            data = a.recv(65536)
            if not data:
                break
            b.sendall(data)
    except OSError:
        pass
    finally:
        for s in (a, b):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


def serve(client, args):
    try:
        version, count = recv_exact(client, 2)
        methods = recv_exact(client, count)
        if version != 5 or 2 not in methods:
            client.sendall(b"\x05\xff")
            return
        client.sendall(b"\x05\x02")
        _, ulen = recv_exact(client, 2)
        user = recv_exact(client, ulen).decode()
        (plen,) = recv_exact(client, 1)
        password = recv_exact(client, plen).decode()
        if user != args.user or password != args.password:
            client.sendall(b"\x01\x01")
            return
        client.sendall(b"\x01\x00")
        _, cmd, _, atyp = recv_exact(client, 4)
        if atyp == 1:
            host = socket.inet_ntoa(recv_exact(client, 4))
        elif atyp == 3:
            (n,) = recv_exact(client, 1)
            host = recv_exact(client, n).decode()
        else:
            host = socket.inet_ntop(socket.AF_INET6, recv_exact(client, 16))
        (port,) = struct.unpack("!H", recv_exact(client, 2))
        if cmd != 1:
            client.sendall(b"\x05\x07\x00\x01" + b"\0" * 6)
            return
        upstream = socket.create_connection((host, port))
        with open(args.log, "a") as log:
            log.write("CONNECT %s:%d user=%s\n" % (host, port, user))
        client.sendall(b"\x05\x00\x00\x01" + b"\0" * 6)
        threading.Thread(target=pipe, args=(upstream, client), daemon=True).start()
        pipe(client, upstream)
    except (OSError, ConnectionError, ValueError):
        pass
    finally:
        client.close()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--user", required=True)
    p.add_argument("--password", required=True)
    p.add_argument("--log", required=True)
    args = p.parse_args()
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)

    def accept():
        while True:
            client, _ = listener.accept()
            threading.Thread(target=serve, args=(client, args), daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()
    print("PORT", listener.getsockname()[1], flush=True)
    sys.stdin.read()


main()
