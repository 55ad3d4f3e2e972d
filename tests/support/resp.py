"""A small blocking RESP2 client, so tests can talk to the real redis-server without the `redis`
package (a benchmark-only peer).

Replies come back as Python values: status text -> str, bulk string -> bytes, integer -> int,
nil bulk or nil array -> None, array -> list. A top-level error reply raises RespError; an error
nested in an array (an EXEC reply) is returned in place as a RespError value.
"""
from __future__ import annotations

import socket
from typing import Union

Argument = Union[bytes, str, int, float]
Reply = Union[str, bytes, int, None, list, "RespError"]

CRLF = b"\r\n"


class RespError(Exception):
    """An error reply; str(error) is the server's text, for example "Unknown Index name"."""


class RespProtocolError(Exception):
    """The server sent bytes that are not RESP2."""


def encode_command(argv: list[Argument] | tuple[Argument, ...]) -> bytes:
    """Encodes one command as a RESP2 array of bulk strings (str as UTF-8, numbers as decimal)."""
    parts = [b"*%d\r\n" % len(argv)]
    for argument in argv:
        if isinstance(argument, bytes):
            data = argument
        elif isinstance(argument, str):
            data = argument.encode()
        elif isinstance(argument, (int, float)) and not isinstance(argument, bool):
            data = repr(argument).encode()
        else:
            raise TypeError(f"cannot send {type(argument).__name__} as a Redis argument")
        parts += [b"$%d\r\n" % len(data), data, CRLF]
    return b"".join(parts)


class RespClient:
    """One blocking connection; not for use from several threads at once."""

    def __init__(self, host: str, port: int, timeout: float = 10.0) -> None:
        self._socket = socket.create_connection((host, port), timeout=timeout)
        self._buffer = bytearray()

    def close(self) -> None:
        self._socket.close()

    def __enter__(self) -> "RespClient":
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    def execute(self, *argv: Argument) -> Reply:
        """Sends one command and returns its reply; raises RespError for an error reply."""
        self._socket.sendall(encode_command(argv))
        reply = self.read_reply()
        if isinstance(reply, RespError):
            raise reply
        return reply

    def read_reply(self) -> Reply:
        """Reads one reply of any kind; error replies are returned, not raised."""
        line = self._read_line()
        kind, body = line[:1], line[1:]
        if kind == b"+":
            return body.decode("utf-8", "surrogateescape")
        if kind == b"-":
            return RespError(body.decode("utf-8", "replace"))
        if kind == b":":
            return int(body)
        if kind == b"$":
            length = int(body)
            if length < 0:
                return None
            data = self._read_exact(length + 2)
            if data[-2:] != CRLF:
                raise RespProtocolError(f"bulk string of {length} bytes not followed by CRLF")
            return data[:-2]
        if kind == b"*":
            count = int(body)
            if count < 0:
                return None
            return [self.read_reply() for _ in range(count)]
        raise RespProtocolError(f"unexpected reply line {line!r}")

    def _fill(self) -> None:
        chunk = self._socket.recv(65536)
        if not chunk:
            raise ConnectionError("redis-server closed the connection")
        self._buffer += chunk

    def _read_line(self) -> bytes:
        while (end := self._buffer.find(CRLF)) < 0:
            self._fill()
        line = bytes(self._buffer[:end])
        del self._buffer[: end + 2]
        return line

    def _read_exact(self, size: int) -> bytes:
        while len(self._buffer) < size:
            self._fill()
        data = bytes(self._buffer[:size])
        del self._buffer[:size]
        return data
