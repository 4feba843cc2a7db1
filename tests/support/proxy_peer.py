#!/usr/bin/python3
"""Stand-in peers for the proxy tests, on 127.0.0.1 only.

  proxy_peer.py echo PORT
      echoes every connection back (one thread each) until killed.
  proxy_peer.py script PORT LOG STEP...
      takes one connection and plays the steps: "head:HEX" reads an HTTP
      request head (up to its blank line) then sends the bytes, "N:HEX" reads
      exactly N bytes then sends them; everything read goes to LOG (hex, one
      line per step). LOG.ready appears once it listens. Then it ends its
      side of the stream and waits for the client to close.
"""
import socket
import sys
import threading


def listen(port):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", port))
    s.listen(8)
    return s


def echo(conn):
    with conn:
        while True:
            data = conn.recv(65536)
            if not data:
                return
            conn.sendall(data)


def read_exact(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            break
        data += chunk
    return data


def read_head(conn, limit=65536):
    data = b""
    while not data.endswith(b"\r\n\r\n") and len(data) < limit:
        chunk = conn.recv(1)
        if not chunk:
            break
        data += chunk
    return data


def main():
    mode, port = sys.argv[1], int(sys.argv[2])
    srv = listen(port)
    if mode == "echo":
        while True:
            conn, _ = srv.accept()
            threading.Thread(target=echo, args=(conn,), daemon=True).start()
    log_path, steps = sys.argv[3], sys.argv[4:]
    open(log_path + ".ready", "w").close()
    conn, _ = srv.accept()
    conn.settimeout(20)
    with conn, open(log_path, "w") as log:
        for step in steps:
            want, reply = step.split(":", 1)
            got = read_head(conn) if want == "head" else read_exact(conn, int(want))
            log.write(got.hex() + "\n")
            log.flush()
            conn.sendall(bytes.fromhex(reply))
        # End of stream for the client, without the reset that closing
        # over unread bytes would send.
        conn.shutdown(socket.SHUT_WR)
        try:
            read_exact(conn, 1 << 20)
        except OSError:
            pass


if __name__ == "__main__":
    main()
