"""A scriptable HTTP/1.1 server on loopback for tests, benchmarks and fault injection.

Each request gets the next reply from a queue (or the default reply once the queue is empty).
A reply controls the exact bytes on the wire: status, headers, body split into separate network
writes with delays or gates between them, framing (Content-Length, chunked, close-delimited or
raw), and how the response ends (complete, dropped connection, or stalled). Every request
received is recorded with its exact body so tests can assert on what the client sent.

    with ScriptedServer([Reply(body=b"hello")]) as server:
        ... point the client at server.url_for("/v1/chat") ...
        [request] = server.wait_for_requests(1)

The server is safe to use from several threads: the test thread scripts and inspects it while
one thread per connection serves requests.
"""

from __future__ import annotations

import http
import json
import socket
import struct
import threading
import time
import traceback
from dataclasses import dataclass
from typing import Callable, Iterable, Iterator, Mapping, Sequence, Union
from urllib.parse import parse_qs, urlsplit

MAX_HEAD_BYTES = 64 * 1024
GATE_TIMEOUT_SECONDS = 30.0
STOP_JOIN_SECONDS = 5.0
NO_REPLY_TEXT = "scripted_http: no reply scripted for {} {}"
GATE_TIMEOUT_TEXT = "scripted_http: gate not opened within {} s; connection dropped"
HANDLER_ERROR_TEXT = "scripted_http: reply function failed for {} {}:\n{}"


class Headers:
    """Header fields in arrival order with their original case; lookups ignore case."""

    def __init__(self, items: Iterable[tuple[str, str]] = ()):
        self.items: list[tuple[str, str]] = list(items)

    def get(self, name: str, default: str | None = None) -> str | None:
        lowered = name.lower()
        for key, value in self.items:
            if key.lower() == lowered:
                return value
        return default

    def get_all(self, name: str) -> list[str]:
        lowered = name.lower()
        return [value for key, value in self.items if key.lower() == lowered]

    def names(self) -> list[str]:
        return [key for key, _ in self.items]

    def __getitem__(self, name: str) -> str:
        value = self.get(name)
        if value is None:
            raise KeyError(name)
        return value

    def __contains__(self, name: object) -> bool:
        return isinstance(name, str) and self.get(name) is not None

    def __iter__(self) -> Iterator[tuple[str, str]]:
        return iter(self.items)

    def __len__(self) -> int:
        return len(self.items)

    def __repr__(self) -> str:
        return f"Headers({self.items!r})"


@dataclass
class Request:
    """One request as the server received it."""

    method: str
    target: str  # the request target exactly as sent, query included
    version: str
    headers: Headers
    body: bytes  # exact bytes, de-chunked if the client sent a chunked body
    connection: int  # 0-based number of the connection it arrived on, in accept order

    @property
    def path(self) -> str:
        return urlsplit(self.target).path

    @property
    def query(self) -> dict[str, list[str]]:
        return parse_qs(urlsplit(self.target).query, keep_blank_values=True)

    def text(self) -> str:
        return self.body.decode("utf-8")

    def json(self):
        return json.loads(self.body)


@dataclass(frozen=True)
class Write:
    """One network write: `data` is sent with a single sendall after an optional pause.

    `delay` seconds are slept first; `wait`, if given, is an event the server waits for before
    sending (lets a test release bytes only after it has observed the previous ones).
    """

    data: bytes
    delay: float = 0.0
    wait: threading.Event | None = None


@dataclass(frozen=True)
class Drop:
    """End the response by closing the connection abruptly.

    `after`: wire bytes (head and framing included) sent before closing; 0 closes before any
    response byte; None closes right after the last body write (a chunked body then lacks its
    terminator). `reset` sends a TCP RST instead of a FIN.
    """

    after: int | None = None
    reset: bool = False


@dataclass(frozen=True)
class Stall:
    """End the response by going silent with the connection held open.

    `after` counts wire bytes as in Drop. The connection is closed once `seconds` pass or the
    server stops (seconds=None), whichever comes first.
    """

    after: int | None = None
    seconds: float | None = None


BodyPart = Union[bytes, str, Write]


@dataclass
class Reply:
    """A scripted response.

    framing: "length" adds Content-Length (or `content_length` if set, to lie about it);
    "chunked" adds Transfer-Encoding: chunked and sends each body write as one chunk;
    "close" sends no length and closes after the body; "raw" sends the body writes verbatim as
    the whole response (no head is generated) and then closes.
    Framing headers the script already gives are not added twice. `gap` seconds are slept before
    every body write after the first. `delay` is slept before the head.
    """

    status: int = 200
    headers: Mapping[str, str] | Sequence[tuple[str, str]] = ()
    body: bytes | str | Sequence[BodyPart] = b""
    framing: str = "length"
    reason: str | None = None
    content_length: int | None = None
    end: Drop | Stall | None = None
    gap: float = 0.0
    delay: float = 0.0
    keep_alive: bool = True

    def body_writes(self) -> list[Write]:
        parts: Sequence[BodyPart] = [self.body] if isinstance(self.body, (bytes, str)) else self.body
        writes = [part if isinstance(part, Write) else Write(_as_bytes(part)) for part in parts]
        if isinstance(self.body, (bytes, str)) and not writes[0].data:
            return []
        return writes

    def closes_connection(self) -> bool:
        return self.framing in ("close", "raw") or not self.keep_alive or self.end is not None


ReplySource = Union[Reply, Callable[[Request], Reply]]


def _as_bytes(data: bytes | str) -> bytes:
    return data.encode("utf-8") if isinstance(data, str) else bytes(data)


def _header_items(headers: Mapping[str, str] | Sequence[tuple[str, str]]) -> list[tuple[str, str]]:
    return list(headers.items()) if isinstance(headers, Mapping) else [tuple(h) for h in headers]


@dataclass
class _Piece:
    data: bytes
    delay: float = 0.0
    wait: threading.Event | None = None
    is_body: bool = False


def _render(reply: Reply) -> list[_Piece]:
    """Turns a reply into the exact sequence of network writes."""
    writes = reply.body_writes()
    pieces: list[_Piece] = []
    for number, write in enumerate(writes):
        delay = write.delay + (reply.gap if number > 0 else 0.0)
        data = write.data
        if reply.framing == "chunked":
            data = b"%x\r\n" % len(data) + data + b"\r\n" if data else b""
        pieces.append(_Piece(data, delay, write.wait, is_body=True))
    if reply.framing == "raw":
        if pieces:
            pieces[0].delay += reply.delay
        return pieces

    headers = _header_items(reply.headers)
    given = {name.lower() for name, _ in headers}
    if reply.framing == "length" and "content-length" not in given:
        length = reply.content_length
        if length is None:
            length = sum(len(w.data) for w in writes)
        headers.append(("Content-Length", str(length)))
    elif reply.framing == "chunked" and "transfer-encoding" not in given:
        headers.append(("Transfer-Encoding", "chunked"))
    elif reply.framing not in ("length", "chunked", "close"):
        raise ValueError(f"unknown framing {reply.framing!r}")
    if (reply.framing == "close" or not reply.keep_alive) and "connection" not in given:
        headers.append(("Connection", "close"))
    reason = reply.reason
    if reason is None:
        try:
            reason = http.HTTPStatus(reply.status).phrase
        except ValueError:
            reason = ""
    head = f"HTTP/1.1 {reply.status} {reason}\r\n".encode("latin-1")
    head += b"".join(f"{name}: {value}\r\n".encode("latin-1") for name, value in headers) + b"\r\n"
    result = [_Piece(head, reply.delay)] + pieces
    if reply.framing == "chunked":
        result.append(_Piece(b"0\r\n\r\n"))
    return result


class _BadRequest(Exception):
    pass


class _Connection:
    """Buffered reads from one accepted socket."""

    def __init__(self, sock: socket.socket):
        self.sock = sock
        self.buffer = bytearray()

    def _fill(self) -> bool:
        data = self.sock.recv(65536)
        if not data:
            return False
        self.buffer += data
        return True

    def read_until(self, marker: bytes, limit: int) -> bytes | None:
        while True:
            found = self.buffer.find(marker)
            if found >= 0:
                end = found + len(marker)
                data = bytes(self.buffer[:end])
                del self.buffer[:end]
                return data
            if len(self.buffer) > limit:
                raise _BadRequest("head too large")
            if not self._fill():
                if self.buffer:
                    raise _BadRequest("connection closed inside a request")
                return None

    def read_exact(self, count: int) -> bytes:
        while len(self.buffer) < count:
            if not self._fill():
                raise _BadRequest("connection closed inside a body")
        data = bytes(self.buffer[:count])
        del self.buffer[:count]
        return data


class ScriptedServer:
    """Threaded HTTP/1.1 server on 127.0.0.1 playing scripted replies in order.

    Safe to script and inspect from any thread while it serves. Use as a context manager or call
    start()/stop(). `default` (a Reply or a function of the Request) answers once the queue is
    empty; without one such requests get a 500 and are listed in `errors`. `backlog` bounds the
    connections waiting to be accepted (raise it for a burst of hundreds of clients).
    """

    def __init__(self, replies: Iterable[ReplySource] = (), *, default: ReplySource | None = None,
                 host: str = "127.0.0.1", port: int = 0, backlog: int = 128):
        self.host = host
        self._backlog = backlog
        self._requested_port = port
        self.default = default
        self._queue: list[ReplySource] = list(replies)
        self._requests: list[Request] = []
        self._errors: list[str] = []
        self._connection_count = 0
        self._changed = threading.Condition()
        self._stopping = threading.Event()
        self._listener: socket.socket | None = None
        self._threads: list[threading.Thread] = []
        self._open_sockets: set[socket.socket] = set()
        self.port = 0

    # -- lifecycle -------------------------------------------------------------------------

    def start(self) -> "ScriptedServer":
        self._listener = socket.create_server((self.host, self._requested_port), backlog=self._backlog)
        self.port = self._listener.getsockname()[1]
        thread = threading.Thread(target=self._accept_loop, name=f"scripted-http-{self.port}", daemon=True)
        self._threads.append(thread)
        thread.start()
        return self

    def stop(self) -> None:
        self._stopping.set()
        if self._listener is not None:
            try:
                self._listener.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            self._listener.close()
        with self._changed:
            sockets = list(self._open_sockets)
        for sock in sockets:
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        with self._changed:
            threads = list(self._threads)
        for thread in threads:
            thread.join(STOP_JOIN_SECONDS)

    def __enter__(self) -> "ScriptedServer":
        return self.start()

    def __exit__(self, *exc_info) -> None:
        self.stop()

    # -- scripting and inspection ----------------------------------------------------------

    @property
    def url(self) -> str:
        return f"http://{self.host}:{self.port}"

    def url_for(self, path: str = "/") -> str:
        return self.url + path

    def push(self, *replies: ReplySource) -> None:
        """Appends replies to the queue."""
        with self._changed:
            self._queue.extend(replies)

    @property
    def pending(self) -> int:
        """Scripted replies not yet used."""
        with self._changed:
            return len(self._queue)

    @property
    def requests(self) -> list[Request]:
        with self._changed:
            return list(self._requests)

    @property
    def errors(self) -> list[str]:
        """Unscripted requests, failing reply functions and gates that never opened."""
        with self._changed:
            return list(self._errors)

    @property
    def connections(self) -> int:
        """Connections accepted so far."""
        with self._changed:
            return self._connection_count

    def wait_for_requests(self, count: int, timeout: float = 10.0) -> list[Request]:
        """Blocks until at least `count` requests were received; returns all of them.

        Raises TimeoutError when they do not arrive in time.
        """
        with self._changed:
            if not self._changed.wait_for(lambda: len(self._requests) >= count, timeout):
                raise TimeoutError(f"expected {count} requests, received {len(self._requests)}")
            return list(self._requests)

    # -- serving ---------------------------------------------------------------------------

    def _accept_loop(self) -> None:
        assert self._listener is not None
        while not self._stopping.is_set():
            try:
                sock, _ = self._listener.accept()
            except OSError:
                return
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            with self._changed:
                if self._stopping.is_set():
                    sock.close()
                    return
                number = self._connection_count
                self._connection_count += 1
                self._open_sockets.add(sock)
                thread = threading.Thread(target=self._serve_connection, args=(sock, number),
                                          name=f"scripted-http-{self.port}-{number}", daemon=True)
                self._threads = [t for t in self._threads if t.is_alive()]
                self._threads.append(thread)
            thread.start()

    def _serve_connection(self, sock: socket.socket, number: int) -> None:
        connection = _Connection(sock)
        try:
            while not self._stopping.is_set():
                request = self._read_request(connection, number)
                if request is None:
                    return
                reply = self._next_reply(request)
                if not self._send(sock, reply) or reply.closes_connection() or not _wants_keep_alive(request):
                    return
        except _BadRequest:
            self._send_plain(sock, 400, b"bad request")
        except OSError:
            pass
        finally:
            with self._changed:
                self._open_sockets.discard(sock)
            sock.close()

    def _read_request(self, connection: _Connection, number: int) -> Request | None:
        head = connection.read_until(b"\r\n\r\n", MAX_HEAD_BYTES)
        if head is None:
            return None
        lines = head[:-4].decode("latin-1").split("\r\n")
        parts = lines[0].split(" ")
        if len(parts) != 3:
            raise _BadRequest("bad request line")
        method, target, version = parts
        items = []
        for line in lines[1:]:
            name, colon, value = line.partition(":")
            if not colon:
                raise _BadRequest("bad header line")
            items.append((name, value.strip(" \t")))
        headers = Headers(items)
        if (headers.get("Expect") or "").lower() == "100-continue":
            connection.sock.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")
        if "chunked" in (headers.get("Transfer-Encoding") or "").lower():
            body = self._read_chunked(connection)
        else:
            body = connection.read_exact(int(headers.get("Content-Length") or 0))
        request = Request(method, target, version, headers, body, number)
        with self._changed:
            self._requests.append(request)
            self._changed.notify_all()
        return request

    @staticmethod
    def _read_chunked(connection: _Connection) -> bytes:
        body = bytearray()
        while True:
            size_line = connection.read_until(b"\r\n", MAX_HEAD_BYTES)
            if size_line is None:
                raise _BadRequest("connection closed inside a chunked body")
            size = int(size_line.split(b";")[0].strip(), 16)
            if size == 0:
                while connection.read_until(b"\r\n", MAX_HEAD_BYTES) not in (b"\r\n", None):
                    pass  # trailer fields
                return bytes(body)
            body += connection.read_exact(size)
            connection.read_exact(2)

    def _next_reply(self, request: Request) -> Reply:
        with self._changed:
            source = self._queue.pop(0) if self._queue else self.default
        if source is None:
            return self._failure(NO_REPLY_TEXT.format(request.method, request.target))
        if isinstance(source, Reply):
            return source
        try:
            return source(request)
        except Exception:
            return self._failure(HANDLER_ERROR_TEXT.format(request.method, request.target, traceback.format_exc()))

    def _failure(self, text: str) -> Reply:
        with self._changed:
            self._errors.append(text)
        return Reply(500, {"Content-Type": "text/plain"}, text)

    def _send(self, sock: socket.socket, reply: Reply) -> bool:
        """Writes the reply; returns False when the connection was cut and must close."""
        pieces = _render(reply)
        end = reply.end
        limit = None
        if end is not None:
            limit = end.after
            if limit is None:
                limit = sum(len(p.data) for p in pieces if not (reply.framing == "chunked" and p is pieces[-1]))
        sent = 0
        for piece in pieces:
            if limit is not None and sent + len(piece.data) > limit:
                piece = _Piece(piece.data[: limit - sent], piece.delay, piece.wait)
            if piece.delay > 0 and self._stopping.wait(piece.delay):
                return False
            if piece.wait is not None and not self._wait_gate(piece.wait):
                return False
            if piece.data:
                sock.sendall(piece.data)
                sent += len(piece.data)
            if limit is not None and sent >= limit:
                break
        if isinstance(end, Drop):
            if end.reset:
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            return False
        if isinstance(end, Stall):
            self._stopping.wait(end.seconds)
            return False
        return True

    def _wait_gate(self, gate: threading.Event) -> bool:
        deadline = time.monotonic() + GATE_TIMEOUT_SECONDS
        while not gate.wait(0.05):
            if self._stopping.is_set():
                return False
            if time.monotonic() > deadline:
                with self._changed:
                    self._errors.append(GATE_TIMEOUT_TEXT.format(GATE_TIMEOUT_SECONDS))
                return False
        return True

    @staticmethod
    def _send_plain(sock: socket.socket, status: int, body: bytes) -> None:
        try:
            sock.sendall(b"".join(p.data for p in _render(Reply(status, body=body, keep_alive=False))))
        except OSError:
            pass


def _wants_keep_alive(request: Request) -> bool:
    tokens = {t.strip().lower() for t in (request.headers.get("Connection") or "").split(",")}
    if request.version == "HTTP/1.0":
        return "keep-alive" in tokens
    return "close" not in tokens
