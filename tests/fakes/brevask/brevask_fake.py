#!/usr/bin/python3
"""Test stand-in for the Brevask pause service.

Listens on a Unix socket, reads one request line per connection, logs it, and answers in the
chosen mode. Prints "ready" on standard output once it listens. Serves until killed.

Modes:
  ack           acknowledge, then hold the connection until the client closes it
  reordered     acknowledge with the members in another order and extra members
  wrong_id      reply with another id
  wrong_state   reply with "state" other than "paused"
  protocol2     reply with "protocol": 2
  protocol_float  reply with "protocol": 1.0
  silent        read the request and never answer
  close         close the connection at once after reading the request, without answering
  late          acknowledge after --delay seconds
  exact_limit   acknowledge with a line of exactly --limit bytes before its newline
  oversized     send --limit + 1 bytes without a newline
  close_during  acknowledge, then close the connection after --delay seconds
  say_and_close acknowledge, then after --delay seconds send one more line and close the
                connection
  not_json      reply with a line that is not JSON
  flood_and_close acknowledge, then after --delay seconds write without pause until a write
                stays blocked for 0.5 s (at most 1 MiB), log "flooded <bytes>" and close the
                connection

Each event is logged as one line "<monotonic seconds> <event> <detail>" to --log.
"""
import argparse
import json
import os
import select
import socket
import sys
import threading
import time


def log(path, event, detail=""):
    if not path:
        return
    with open(path, "a") as f:
        f.write(f"{time.monotonic():.6f} {event} {detail}\n")


def read_line(conn):
    data = b""
    while not data.endswith(b"\n"):
        chunk = conn.recv(1)
        if not chunk:
            break
        data += chunk
    return data


def serve(conn, args):
    try:
        line = read_line(conn)
        log(args.log, "request", line.decode("utf-8", "replace").rstrip("\n"))
        if args.mode == "close":
            log(args.log, "closed")
            return
        try:
            request_id = json.loads(line)["id"]
        except Exception:
            request_id = ""
        ack = {"protocol": 1, "id": request_id, "type": "state", "state": "paused"}
        mode = args.mode
        if mode == "silent":
            wait_for_close(conn, args)
            return
        if mode == "late":
            time.sleep(args.delay)
        if mode == "reordered":
            ack = {"state": "paused", "extra": {"b": [1, 2], "a": None}, "type": "state",
                   "id": request_id, "more": 1.5, "protocol": 1}
        elif mode == "wrong_id":
            ack["id"] = request_id + "-other"
        elif mode == "wrong_state":
            ack["state"] = "playing"
        elif mode == "protocol2":
            ack["protocol"] = 2
        if mode == "protocol_float":
            text = json.dumps(ack, separators=(",", ":")).replace('"protocol":1', '"protocol":1.0')
            payload = text.encode()
        elif mode == "not_json":
            payload = b"paused, honestly"
        elif mode == "exact_limit":
            text = json.dumps(ack, separators=(",", ":"))
            payload = text.encode() + b" " * (args.limit - len(text))
        elif mode == "oversized":
            conn.sendall(b" " * (args.limit + 1))
            wait_for_close(conn, args)
            return
        else:
            payload = json.dumps(ack, separators=(",", ":")).encode()
        conn.sendall(payload + b"\n")
        log(args.log, "acknowledged")
        if mode == "flood_and_close":
            time.sleep(args.delay)
            log(args.log, "flooded", str(flood(conn)))
            log(args.log, "closing")
            conn.close()
            return
        if mode in ("close_during", "say_and_close"):
            time.sleep(args.delay)
            if mode == "say_and_close":
                conn.sendall(b'{"protocol":1,"type":"state","state":"resumed"}\n')
            log(args.log, "closing")
            conn.shutdown(socket.SHUT_RDWR)
            return
        wait_for_close(conn, args)
    except OSError as e:
        log(args.log, "error", str(e))
    finally:
        conn.close()


def flood(conn, most=1 << 20):
    """Writes until a write stays blocked for 0.5 s, or `most` bytes; returns the bytes written."""
    # A buffer of a known size, whatever the system's default: once the reader stops, the writes
    # block well before `most`.
    conn.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 64 * 1024)
    conn.setblocking(False)
    written = 0
    chunk = b"x" * 4096
    while written < most:
        try:
            written += conn.send(chunk[: most - written])
        except BlockingIOError:
            if not select.select([], [conn], [], 0.5)[1]:
                break
    return written


def wait_for_close(conn, args):
    """Holds the connection until the client closes its side."""
    while True:
        try:
            chunk = conn.recv(4096)
        except OSError:
            break
        if not chunk:
            break
    log(args.log, "released")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--socket", required=True)
    parser.add_argument("--mode", default="ack")
    parser.add_argument("--delay", type=float, default=0.0)
    parser.add_argument("--limit", type=int, default=65536)
    parser.add_argument("--log", default="")
    args = parser.parse_args()

    os.makedirs(os.path.dirname(args.socket), exist_ok=True)
    if os.path.exists(args.socket):
        os.unlink(args.socket)
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    server.bind(args.socket)
    server.listen(16)
    print("ready", flush=True)
    while True:
        conn, _ = server.accept()
        threading.Thread(target=serve, args=(conn, args), daemon=True).start()


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        sys.exit(0)
