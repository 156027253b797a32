#!/usr/bin/env python3
"""HTTPS download server and CONNECT proxy for the installer tests, on 127.0.0.1.

Usage: https_server.py CERT KEY ROUTES LOG

Prints "PORT <n> PROXY <m> READY" (the HTTPS server's port and that of a plain CONNECT proxy) on
standard output, then serves until standard input closes or the process is killed.

ROUTES is a JSON file read afresh for every request, so a test can change the behaviour between
calls. It maps a request path (without query) to one action object:

  {"file": PATH}            serve the file with status 200 and a Content-Length
  {"status": N}             answer with status N and a short body
  {"redirects": N, ...}     answer 302 to the same path with "?hop=k" until k == N, then go on
                            with the rest of the action
  {"gzip": true, ...}       with "file": send it gzip-compressed (Content-Encoding: gzip) when the
                            request accepts gzip
  {"stall_after": B, ...}   with "file": send the headers and B bytes of the body, then nothing
                            more until the client goes away
  {"cut_after": B, ...}     with "file": announce the whole length, send B bytes, close
  {"reset_after": B, ...}   with "file": announce the whole length, send B bytes, then end the
                            connection with a TCP reset (no TLS close, no FIN)
  {"delay_ms": M, ...}      wait M milliseconds before answering
  {"location": URL}         answer 302 to URL

Paths without a route get 404. Every request appends one line to LOG:
  "<method> <target> accept-encoding=<value> user-agent=<value>"
and every proxy tunnel appends "CONNECT <authority>".
"""

import gzip
import io
import json
import os
import select
import socket
import struct
import ssl
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

CERT, KEY, ROUTES, LOG = sys.argv[1:5]
log_lock = threading.Lock()


def log(line):
    with log_lock:
        with open(LOG, "a", encoding="utf-8") as f:
            f.write(line + "\n")


def load_routes():
    try:
        with open(ROUTES, encoding="utf-8") as f:
            return json.load(f)
    except (OSError, ValueError):
        return {}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        log("%s %s accept-encoding=%s user-agent=%s" % (
            self.command, self.path, self.headers.get("Accept-Encoding", ""),
            self.headers.get("User-Agent", "")))
        url = urllib.parse.urlsplit(self.path)
        action = load_routes().get(url.path)
        if action is None:
            return self.simple(404, b"not found\n")
        if action.get("delay_ms"):
            time.sleep(action["delay_ms"] / 1000.0)
        if "location" in action:
            self.send_response(302)
            self.send_header("Location", action["location"])
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        hops = action.get("redirects", 0)
        if hops:
            query = urllib.parse.parse_qs(url.query)
            hop = int(query.get("hop", ["0"])[0])
            if hop < hops:
                self.send_response(302)
                self.send_header("Location", "%s?hop=%d" % (url.path, hop + 1))
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
        if "status" in action:
            return self.simple(action["status"], b"status body\n")
        self.serve_file(action)

    def simple(self, status, body):
        self.send_response(status)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def serve_file(self, action):
        path = action["file"]
        zipped = action.get("gzip") and "gzip" in self.headers.get("Accept-Encoding", "")
        if zipped:
            with open(path, "rb") as f:
                source = io.BytesIO(gzip.compress(f.read()))
            size = len(source.getbuffer())
        else:
            source = open(path, "rb")
            size = os.path.getsize(path)
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(size))
        if zipped:
            self.send_header("Content-Encoding", "gzip")
        self.end_headers()
        limit = action.get("stall_after", action.get("cut_after", action.get("reset_after", size)))
        sent = 0
        with source:
            while sent < limit:
                data = source.read(min(65536, limit - sent))
                if not data:
                    break
                self.wfile.write(data)
                sent += len(data)
        self.wfile.flush()
        if "stall_after" in action:
            # Hold the connection open without sending until the client goes away.
            while True:
                readable, _, _ = select.select([self.connection], [], [], 0.05)
                if readable:
                    try:
                        if not self.connection.recv(1):
                            break
                    except (OSError, ssl.SSLError):
                        break
        if "reset_after" in action:
            self.close_connection = True
            # A zero linger time makes close() send a reset at once.
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            self.connection.close()
        if "cut_after" in action:
            self.close_connection = True
            try:
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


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


def proxy_client(conn):
    with conn:
        head = b""
        while b"\r\n\r\n" not in head:
            data = conn.recv(4096)
            if not data:
                return
            head += data
        line = head.split(b"\r\n", 1)[0].decode("latin-1")
        parts = line.split()
        if len(parts) < 2 or parts[0] != "CONNECT":
            conn.sendall(b"HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n")
            return
        log("CONNECT %s" % parts[1])
        host, port = parts[1].rsplit(":", 1)
        try:
            upstream = socket.create_connection((host, int(port)))
        except OSError:
            conn.sendall(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n")
            return
        with upstream:
            conn.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
            t = threading.Thread(target=pipe, args=(upstream, conn), daemon=True)
            t.start()
            pipe(conn, upstream)
            t.join()


def proxy_loop(listener):
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=proxy_client, args=(conn,), daemon=True).start()


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(CERT, KEY)
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    proxy = socket.create_server(("127.0.0.1", 0))
    threading.Thread(target=server.serve_forever, daemon=True).start()
    threading.Thread(target=proxy_loop, args=(proxy,), daemon=True).start()
    print("PORT %d PROXY %d READY" % (server.server_address[1], proxy.getsockname()[1]),
          flush=True)
    sys.stdin.read()


if __name__ == "__main__":
    main()
