#!/usr/bin/python3
"""A stand-in for the model hub: an HTTPS (or, with --plain, HTTP) file server with fault modes.

Files come from --root. The first path component picks how a file is served:
  /ok/NAME             the file, with its Content-Length
  /short/NAME          all but the last byte, with an honest Content-Length
  /long/NAME           the file plus one byte, with an honest Content-Length
  /wrong/NAME          the file with its last byte changed
  /truncated/NAME      announces the full length, sends half and closes
  /stall/NAME          announces the full length, sends one byte, then nothing for a minute
  /slow/NAME           the file in 64 KiB pieces, one every 0.1 s
  /nolength/NAME       the file without Content-Length (ends when the connection closes)
  /redirect/N/REST     N redirects in a row, the last one to /REST
  /tohttp/REST         a redirect to http://127.0.0.1:<--http-port>/REST
  /missing/...         404
  /head-length/V/NAME  HEAD answers Content-Length: V ("empty" for an empty value)
  /head-nolength/NAME  HEAD answers without Content-Length
  /hold/MARK/NAME      GET answers only once MARK exists under --root (a minute at most), then
                       serves the file as /ok/ does; HEAD answers at once
Every request is logged as "METHOD PATH" on a line of --log.
"""
import argparse
import os
import socketserver
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

ARGS = None
LOG_LOCK = threading.Lock()


def log_request(method, path):
    with LOG_LOCK:
        with open(ARGS.log, "a", encoding="utf-8") as log:
            log.write(f"{method} {path}\n")


def read_root(name):
    path = os.path.join(ARGS.root, name)
    if not os.path.isfile(path):
        return None
    with open(path, "rb") as f:
        return f.read()


def wait_for(name):
    """Returns once the file `name` exists under the root, or after a minute."""
    path = os.path.join(ARGS.root, name)
    deadline = time.monotonic() + 60
    while not os.path.exists(path) and time.monotonic() < deadline:
        time.sleep(0.02)


class Handler(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        self.serve(head=False)

    def do_HEAD(self):
        self.serve(head=True)

    def fail(self, code):
        self.send_response(code)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def redirect(self, location):
        self.send_response(302)
        self.send_header("Location", location)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def serve(self, head):
        log_request(self.command, self.path)
        path = self.path.split("?", 1)[0]
        parts = path.lstrip("/").split("/")
        mode, rest = parts[0], parts[1:]
        if mode == "redirect" and rest:
            hops = int(rest[0])
            tail = "/".join(rest[1:])
            self.redirect(f"/redirect/{hops - 1}/{tail}" if hops > 1 else f"/{tail}")
            return
        if mode == "tohttp":
            self.redirect(f"http://127.0.0.1:{ARGS.http_port}/" + "/".join(rest))
            return
        if mode == "head-length" and len(rest) >= 2:
            value = "" if rest[0] == "empty" else rest[0]
            self.send_response(200)
            self.send_header("Content-Length", value)
            self.end_headers()
            return
        if mode == "head-nolength":
            self.send_response(200)
            self.end_headers()
            return
        if mode == "hold" and len(rest) >= 2:
            if not head:
                wait_for(rest[0])
            rest = rest[1:]
        body = read_root("/".join(rest)) if rest else None
        if mode == "missing" or body is None:
            self.fail(404)
            return
        if mode == "short":
            body = body[:-1]
        elif mode == "long":
            body = body + b"x"
        elif mode == "wrong":
            body = body[:-1] + bytes([body[-1] ^ 0xFF])
        self.send_response(200)
        if mode != "nolength":
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if head:
            return
        if mode == "truncated":
            self.wfile.write(body[: len(body) // 2])
        elif mode == "stall":
            self.wfile.write(body[:1])
            self.wfile.flush()
            time.sleep(60)
        elif mode == "slow":
            for start in range(0, len(body), 65536):
                self.wfile.write(body[start:start + 65536])
                self.wfile.flush()
                time.sleep(0.1)
        else:
            self.wfile.write(body)
        self.close_connection = True


class Server(ThreadingHTTPServer):
    daemon_threads = True
    tls = None

    def finish_request(self, request, client_address):
        # The handshake runs in the connection's own thread, so a client that refuses our
        # certificate cannot hold up the others.
        if self.tls is not None:
            try:
                request = self.tls.wrap_socket(request, server_side=True)
            except (ssl.SSLError, OSError):
                return
        try:
            self.RequestHandlerClass(request, client_address, self)
        finally:
            try:
                request.close()
            except OSError:
                pass


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--plain", action="store_true")
    parser.add_argument("--http-port", type=int, default=9)
    ARGS = parser.parse_args()
    open(ARGS.log, "a").close()
    server = Server(("127.0.0.1", 0), Handler)
    if not ARGS.plain:
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(ARGS.cert, ARGS.key)
        server.tls = tls
    tmp = ARGS.port_file + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(str(server.server_address[1]))
    os.rename(tmp, ARGS.port_file)
    try:
        server.serve_forever(poll_interval=0.05)
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
