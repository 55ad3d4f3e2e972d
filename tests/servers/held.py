"""A loopback HTTP server that holds its one reply back, and reports when the client hangs up.

`HeldServer(head=None)` accepts, reads a request and never answers (a silent embeddings or chat
service). `HeldServer(head=..., drip=...)` sends the response head and then the `drip` bytes one
per `drip_interval` seconds (a model that streams one byte per second). Either way it notices at
once when the client closes the connection: `received` is set when a whole request has arrived,
`closed` when its connection was closed by the client.

    with HeldServer() as server:
        ... point a client at server.url ...
        server.received.wait(5)
"""

from __future__ import annotations

import select
import socket
import threading

STOP_JOIN_SECONDS = 5.0


class HeldServer:
    def __init__(self, head: bytes | None = None, drip: bytes = b"", drip_interval: float = 1.0):
        self.head = head
        self.drip = drip
        self.drip_interval = drip_interval
        self.received = threading.Event()
        self.closed = threading.Event()
        self._stopping = threading.Event()
        self._listener: socket.socket | None = None
        self._threads: list[threading.Thread] = []
        self.port = 0

    @property
    def url(self) -> str:
        return f"http://127.0.0.1:{self.port}/v1/held"

    def __enter__(self) -> "HeldServer":
        self._listener = socket.create_server(("127.0.0.1", 0))
        self.port = self._listener.getsockname()[1]
        self._spawn(self._accept_loop)
        return self

    def __exit__(self, *exc_info) -> None:
        self._stopping.set()
        assert self._listener is not None
        try:
            self._listener.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self._listener.close()
        for thread in list(self._threads):
            thread.join(STOP_JOIN_SECONDS)

    def _spawn(self, target, *args) -> None:
        thread = threading.Thread(target=target, args=args, daemon=True)
        self._threads.append(thread)
        thread.start()

    def _accept_loop(self) -> None:
        assert self._listener is not None
        while not self._stopping.is_set():
            try:
                connection, _ = self._listener.accept()
            except OSError:
                return
            self._spawn(self._serve, connection)

    def _serve(self, connection: socket.socket) -> None:
        with connection:
            if not self._read_request(connection):
                return
            self.received.set()
            if self.head is not None:
                connection.sendall(self.head)
            remaining = list(self.drip)
            while not self._stopping.is_set():
                readable, _, _ = select.select([connection], [], [], self.drip_interval)
                if readable:
                    try:
                        data = connection.recv(4096)
                    except OSError:
                        data = b""
                    if not data:
                        self.closed.set()
                        return
                    continue
                if remaining:
                    try:
                        connection.sendall(bytes([remaining.pop(0)]))
                    except OSError:
                        self.closed.set()
                        return

    @staticmethod
    def _read_request(connection: socket.socket) -> bool:
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = connection.recv(65536)
            if not chunk:
                return False
            data += chunk
        head, _, body = data.partition(b"\r\n\r\n")
        length = 0
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value.strip())
        while len(body) < length:
            chunk = connection.recv(65536)
            if not chunk:
                return False
            body += chunk
        return True
