"""A TCP proxy between a PostgreSQL client and a server's Unix socket that
loses chosen COMMITs, or goes silent, for the real-client tests.

It listens on 127.0.0.1 on a port the kernel chooses and counts the COMMITs
that pass through it, over all connections, from 1. For the numbers in
`lose_answers` it passes the COMMIT on, reads the server's whole answer
(through ReadyForQuery), drops it and closes both sides: the server has
committed, or refused the commit, and the client hears nothing. For the
numbers in `lose_commits` it drops the COMMIT itself and closes both sides:
the server rolls the transaction back. It notes which happened, and on
which row of the table `logged` the transaction wrote, so that a test can
compare with what the client says it settled, transfer by transfer.

A transaction that sent a query holding `spare` is never hit: a chosen
number that falls on its COMMIT moves on to the next COMMIT of another
transaction. A client that looks up an unanswered COMMIT's fate in the
transaction that makes it again is thus hit at most once for each thing it
does, however long its retries take.

silence() makes it stop forwarding, both ways and on every connection, new
ones too, without closing anything: what is sent to it waits in the
kernel's buffers, and no FIN or RST tells either side. resume() forwards
again what waited, and what follows.

It reads the protocol's framing only: the startup packet, then messages of
a type byte and a length. It answers a request for TLS or GSS encryption
with "N" itself, so that the client goes on in plain text.
"""

import socket
import struct
import threading

SSL_REQUEST = 80877103
GSSENC_REQUEST = 80877104


def recv_exact(sock, size):
    """Returns `size` bytes from `sock`, or None when it closed first."""
    data = b""
    while len(data) < size:
        try:
            chunk = sock.recv(size - len(data))
        except OSError:
            return None
        if not chunk:
            return None
        data += chunk
    return data


def read_message(sock):
    """Returns (type, whole message) of a typed message, or None at the end."""
    head = recv_exact(sock, 5)
    if head is None:
        return None
    length = struct.unpack("!I", head[1:5])[0]
    body = recv_exact(sock, length - 4)
    if body is None:
        return None
    return head[:1], head + body


def query_of(kind, message):
    """Returns the SQL of a Parse or a simple Query message, else None."""
    body = message[5:]
    if kind == b"Q":
        return body.split(b"\0", 1)[0]
    if kind == b"P":
        parts = body.split(b"\0", 2)
        return parts[1] if len(parts) > 1 else b""
    return None


def first_parameter(message):
    """Returns the first parameter's value of a Bind message (as text), or
    None when it has none."""
    body = message[5:]
    at = body.index(b"\0") + 1      # the portal's name
    at = body.index(b"\0", at) + 1  # the statement's name
    formats = struct.unpack("!H", body[at:at + 2])[0]
    at += 2 + 2 * formats
    params = struct.unpack("!H", body[at:at + 2])[0]
    if params == 0:
        return None
    length = struct.unpack("!i", body[at + 2:at + 6])[0]
    return body[at + 6:at + 6 + length] if length >= 0 else None


def command_of(query):
    """Returns the query as a bare upper-case command, for COMMIT and
    ROLLBACK."""
    return query.strip().rstrip(b";").upper()


def close_both(*socks):
    """Ends the connections both ways, which wakes the other thread's recv.
    The sockets are closed only once both threads are done with them: a
    closed socket's number may be reused at once by a new connection."""
    for sock in socks:
        try:
            sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


class Proxy:
    def __init__(self, socket_path, lose_answers=(), lose_commits=(),
                 spare=None, logged=None):
        self.socket_path = socket_path
        # What is due, in the order of the COMMITs' numbers: each entry the
        # number from which it is due, and "answer" or "commit".
        self.due = sorted([(number, "answer") for number in lose_answers] +
                          [(number, "commit") for number in lose_commits])
        self.spare = spare
        self.lock = threading.Lock()
        self.commits = 0
        # What became of each COMMIT whose answer was lost: "committed" or
        # "refused"; and how many COMMITs never reached the server.
        self.lost_answers = []
        self.dropped_commits = 0
        # Each hit by the row it wrote to `logged` (the first parameter of
        # the transaction's INSERT into that table, a transfer's id): a pair
        # of the id (None when there was none) and "committed", "refused" or
        # "dropped", in the order of the hits.
        self.logged = logged
        self.hits = []
        self.flowing = threading.Event()
        self.flowing.set()
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        thread = threading.Thread(target=self.accept, daemon=True)
        thread.start()

    def accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self.connection, args=(client,),
                             daemon=True).start()

    def close(self):
        # A silent proxy stays silent: what waits in it never arrives.
        self.listener.close()

    def silence(self):
        self.flowing.clear()

    def resume(self):
        self.flowing.set()

    def connection(self, client):
        # Each message goes out as it is read, in small writes: without
        # TCP_NODELAY each would wait for the ACK of the one before.
        client.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            server.connect(self.socket_path)
        except OSError:
            client.close()
            server.close()
            return
        swallow = threading.Event()
        downstream = threading.Thread(target=self.downstream,
                                      args=(server, client, swallow),
                                      daemon=True)
        downstream.start()
        self.upstream(client, server, swallow)
        downstream.join()
        client.close()
        server.close()

    def upstream(self, client, server, swallow):
        # The startup packet has no type byte; an encryption request comes
        # before it.
        while True:
            head = recv_exact(client, 8)
            if head is None:
                close_both(client, server)
                return
            length, code = struct.unpack("!II", head)
            rest = recv_exact(client, length - 8)
            if rest is None:
                close_both(client, server)
                return
            self.flowing.wait()
            if code in (SSL_REQUEST, GSSENC_REQUEST):
                client.sendall(b"N")
                continue
            server.sendall(head + rest)
            break
        spared = False  # whether this transaction is never to be hit
        inserting = False  # the last Parse was the INSERT into `logged`
        row = None  # the id that this transaction wrote to `logged`
        while True:
            message = read_message(client)
            if message is None:
                close_both(client, server)
                return
            kind, data = message
            self.flowing.wait()
            query = query_of(kind, data)
            command = command_of(query) if query is not None else b""
            if self.spare is not None and query is not None and \
                    self.spare in query:
                spared = True
            if query is not None and kind == b"P":
                inserting = self.logged is not None and \
                    b"INSERT INTO " + self.logged in query
            elif kind == b"B" and inserting:
                row = first_parameter(data)
                inserting = False
            if command == b"ROLLBACK":
                spared = False
                row = None
            elif command == b"COMMIT":
                with self.lock:
                    self.commits += 1
                    hit = None
                    if not spared and self.due and \
                            self.commits >= self.due[0][0]:
                        hit = self.due.pop(0)[1]
                        if hit == "commit":
                            self.dropped_commits += 1
                            self.hits.append((row, "dropped"))
                spared = False
                if hit == "commit":
                    close_both(client, server)
                    return
                if hit == "answer":
                    swallow.row = row
                    swallow.set()
                row = None
            try:
                server.sendall(data)
            except OSError:
                close_both(client, server)
                return

    def downstream(self, server, client, swallow):
        outcome = None
        while True:
            message = read_message(server)
            if message is None:
                close_both(client, server)
                return
            kind, data = message
            self.flowing.wait()
            if not swallow.is_set():
                try:
                    client.sendall(data)
                except OSError:
                    close_both(client, server)
                    return
                continue
            if kind == b"C" and data[5:].startswith(b"COMMIT"):
                outcome = "committed"
            elif kind == b"E":
                outcome = "refused"
            elif kind == b"Z":
                with self.lock:
                    self.lost_answers.append(outcome or "refused")
                    self.hits.append((swallow.row, outcome or "refused"))
                close_both(client, server)
                return
