#!/usr/bin/env python3
"""A scripted HTTP server for the real-client tests.

    http_server.py start STATE_DIR [--lifetime SECONDS]
    http_server.py run STATE_DIR -- COMMAND...
    http_server.py stop STATE_DIR

start binds 127.0.0.1 on a port the kernel chooses, a second port that it
binds but never listens on, so that a connection to it is refused while no
other program can take it, and a third whose queue of connections it fills
itself and never empties, so that a connection to it is never made: the
kernel drops its SYNs. It writes the three into STATE_DIR/ports, puts the
server in the background and returns once it accepts connections. The server
exits by itself after its lifetime.

run runs COMMAND with {port}, {closed_port} and {stalled_port} replaced by
the three ports.

stop ends the server that start started.

The answers, by path (each path under /flaky/ and /busy/ counts its own
requests, so that tests running side by side do not disturb each other):
  /flaky/NAME  503 with Retry-After: 1 twice, then 200; and again
  /busy/NAME   429 with Retry-After as an HTTP date 2 to 3 s ahead, then 200
  /huge/NAME   503 with a Retry-After of 23 digits, more than any clock
               holds, then 200
  /far/NAME    503 with Retry-After as an HTTP date 500 years ahead, more
               nanoseconds than 64 bits hold, then 200
  /hostile/NAME 503 with a Retry-After that holds an escape sequence and no
               wait, then 200
  /broken      500, always
  /slow        200 after 3 s
  /silent      no answer at all: the connection stays open, silent, for
               10 s, then closes
  /trickle     the status line at once, then a header one byte a second
               for 30 s, then the connection closes
  /interim     an interim 100 Continue answer, whole, then silence for 10 s,
               then the connection closes: the final answer never comes
  /stall       200 with a Content-Length of 100, its headers and 20 bytes of
               body at once, then silence for 10 s, then the connection
               closes
  /cut         200 with a Content-Length of 100 and 20 bytes of body, then
               the connection closes
  /big         200 with a body of 1100000 bytes
  anything else 404
"""

import argparse
import email.utils
import http.server
import math
import os
import signal
import socket
import sys
import threading
import time


class Handler(http.server.BaseHTTPRequestHandler):
    # Keeps connections open between requests, as real servers do.
    protocol_version = "HTTP/1.1"
    counts = {}
    lock = threading.Lock()

    def count(self):
        with self.lock:
            self.counts[self.path] = self.counts.get(self.path, 0) + 1
            return self.counts[self.path]

    def answer(self, status, body, headers=()):
        data = body.encode()
        self.send_response(status)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(data)))
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(data)

    def trickle(self):
        # Written straight to the socket, byte by byte: the writer of
        # BaseHTTPRequestHandler would hold the headers back until the end.
        header = b"X-Trickle: " + b"." * 17 + b"\r\n"
        try:
            self.wfile.write(b"HTTP/1.1 200 OK\r\n")
            for i in range(len(header)):
                time.sleep(1)
                self.wfile.write(header[i:i + 1])
        except OSError:
            pass  # the client gave up waiting, as it should
        self.close_connection = True

    def stall(self):
        try:
            self.send_response(200)
            self.send_header("Content-Type", "text/plain")
            self.send_header("Content-Length", "100")
            self.end_headers()
            self.wfile.write(b"twenty bytes, then..")
            time.sleep(10)
        except OSError:
            pass
        self.close_connection = True

    def do_GET(self):
        if self.path.startswith("/flaky/"):
            if self.count() % 3 != 0:
                self.answer(503, "busy\n", [("Retry-After", "1")])
            else:
                self.answer(200, "ready after two 503s\n")
        elif self.path.startswith("/busy/"):
            if self.count() % 2 == 1:
                # An HTTP date counts whole seconds: 2 to 3 s ahead, so that
                # the client, which also reads it in whole seconds, sees at
                # least 1 s left even on a slow machine. libcurl counts from
                # its own clock, read in whole seconds and possibly as the
                # request began, so it may see up to 4 s.
                ahead = math.ceil(time.time()) + 2
                at = email.utils.formatdate(ahead, usegmt=True)
                self.answer(429, "too many requests\n", [("Retry-After", at)])
            else:
                self.answer(200, "served after the date\n")
        elif self.path.startswith("/huge/"):
            if self.count() % 2 == 1:
                self.answer(503, "busy\n",
                            [("Retry-After", "99999999999999999999999")])
            else:
                self.answer(200, "ready after a huge hint\n")
        elif self.path.startswith("/hostile/"):
            if self.count() % 2 == 1:
                # An escape sequence that would clear a terminal, if the
                # client logged it as it came.
                self.answer(503, "busy\n", [("Retry-After", "\x1b[2J soon")])
            else:
                self.answer(200, "served after a hostile hint\n")
        elif self.path.startswith("/far/"):
            if self.count() % 2 == 1:
                ahead = time.time() + 500 * 365.25 * 86400
                at = email.utils.formatdate(ahead, usegmt=True)
                self.answer(503, "busy\n", [("Retry-After", at)])
            else:
                self.answer(200, "ready after a far date\n")
        elif self.path == "/trickle":
            self.trickle()
        elif self.path == "/stall":
            self.stall()
        elif self.path == "/interim":
            try:
                self.wfile.write(b"HTTP/1.1 100 Continue\r\n\r\n")
                time.sleep(10)
            except OSError:
                pass
            self.close_connection = True
        elif self.path == "/silent":
            time.sleep(10)
            self.close_connection = True
        elif self.path == "/cut":
            self.send_response(200)
            self.send_header("Content-Type", "text/plain")
            self.send_header("Content-Length", "100")
            self.end_headers()
            self.wfile.write(b"only twenty bytes.\n\n")
            self.close_connection = True
        elif self.path == "/big":
            self.answer(200, "x" * 1_099_999 + "\n")
        elif self.path == "/broken":
            self.answer(500, "internal error\n")
        elif self.path == "/slow":
            time.sleep(3)
            try:
                self.answer(200, "late\n")
            except OSError:
                pass  # the client gave up waiting, as it should
        else:
            self.answer(404, "no such page\n")


def start(state_dir, lifetime):
    os.makedirs(state_dir, exist_ok=True)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    closed = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    closed.bind(("127.0.0.1", 0))
    # A backlog of 0 holds one connection that no one accepts: the server's
    # own. With the queue full, the kernel drops every further SYN, and a
    # client waits to connect until its timeout.
    stalled = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    stalled.bind(("127.0.0.1", 0))
    stalled.listen(0)
    filler = socket.create_connection(stalled.getsockname())
    ports = (f"port={server.server_address[1]}\n"
             f"closed_port={closed.getsockname()[1]}\n"
             f"stalled_port={stalled.getsockname()[1]}\n")
    log = os.open(os.path.join(state_dir, "server.log"),
                  os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
    pid = os.fork()
    if pid > 0:
        # The sockets are bound and listening already: the server is ready.
        with open(os.path.join(state_dir, "pid"), "w") as f:
            f.write(f"{pid}\n")
        with open(os.path.join(state_dir, "ports"), "w") as f:
            f.write(ports)
        print(ports, end="")
        return
    os.setsid()
    null = os.open(os.devnull, os.O_RDONLY)
    os.dup2(null, 0)
    os.dup2(log, 1)
    os.dup2(log, 2)
    timer = threading.Timer(lifetime, server.shutdown)
    timer.daemon = True
    timer.start()
    server.serve_forever()
    # The ports stay taken while the server serves.
    closed.close()
    filler.close()
    stalled.close()
    os._exit(0)


def read_values(path):
    values = {}
    with open(path) as f:
        for line in f:
            key, _, value = line.strip().partition("=")
            values[key] = value
    return values


def is_ours(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return b"http_server.py" in f.read()
    except OSError:
        return False


def stop(state_dir):
    path = os.path.join(state_dir, "pid")
    if not os.path.exists(path):
        return
    with open(path) as f:
        pid = int(f.read())
    # A pid read back from a file may have been reused: check it first.
    if is_ours(pid):
        os.kill(pid, signal.SIGTERM)
        for _ in range(100):
            if not is_ours(pid):
                break
            time.sleep(0.05)
    os.remove(path)


def run(state_dir, command):
    values = read_values(os.path.join(state_dir, "ports"))
    for key, value in values.items():
        command = [arg.replace("{" + key + "}", value) for arg in command]
    os.execvp(command[0], command)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    sub = parser.add_subparsers(dest="action", required=True)
    p = sub.add_parser("start")
    p.add_argument("state_dir")
    p.add_argument("--lifetime", type=float, default=900)
    p = sub.add_parser("run")
    p.add_argument("state_dir")
    p.add_argument("command", nargs=argparse.REMAINDER)
    p = sub.add_parser("stop")
    p.add_argument("state_dir")
    args = parser.parse_args()
    if args.action == "start":
        stop(args.state_dir)  # what a test run that died left behind
        start(args.state_dir, args.lifetime)
    elif args.action == "run":
        command = args.command[1:] if args.command[:1] == ["--"] else args.command
        if not command:
            parser.error("run needs a command after --")
        run(args.state_dir, command)
    else:
        stop(args.state_dir)


if __name__ == "__main__":
    main()
