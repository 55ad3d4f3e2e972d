"""Chat-completions streaming wire helpers on top of ScriptedServer.

Builders for the exact server-sent-event bytes a chat service streams (content deltas, tool-call
fragments, [DONE], error objects), byte splitters for choosing network writes (mid-line,
mid-character), and ModelScript, which answers successive requests with whole streamed
assistant turns for multi-step tool conversations.

    events = [content("Hel"), content("lo"), done()]
    server.push(sse_reply(split_at(b"".join(events), 9)))
"""

from __future__ import annotations

import json
import re
import threading
from dataclasses import dataclass
from typing import Callable, Sequence, Union

from .scripted_http import BodyPart, Drop, Reply, Request, Stall

CHUNK_ID = "chatcmpl-scripted"
MODEL = "scripted-model"
CREATED = 1700000000
SSE_HEADERS = (("Content-Type", "text/event-stream"), ("Cache-Control", "no-cache"))
ARGUMENT_PIECE_CHARS = 16
SCRIPT_EXHAUSTED_TEXT = "model script exhausted after {} turns"

_WORD_PIECE = re.compile(r"\s*\S+|\s+")


def compact(value) -> str:
    """Compact JSON, non-ASCII kept as UTF-8 like the real services send it."""
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


def sse(payload) -> bytes:
    """One event: `data: {payload}\\n\\n`; a dict/list payload is written as compact JSON."""
    text = payload if isinstance(payload, str) else compact(payload)
    return b"data: " + text.encode("utf-8") + b"\n\n"


def done() -> bytes:
    return b"data: [DONE]\n\n"


def event(name: str) -> bytes:
    """An `event:` line (e.g. "error", which a provider sends before the error's data line)."""
    return b"event: " + name.encode("utf-8") + b"\n"


def comment(text: str = "keep-alive") -> bytes:
    return b": " + text.encode("utf-8") + b"\n\n"


def chunk_object(delta: dict, *, finish_reason: str | None = None, model: str = MODEL,
                 chunk_id: str = CHUNK_ID) -> dict:
    return {
        "id": chunk_id,
        "object": "chat.completion.chunk",
        "created": CREATED,
        "model": model,
        "choices": [{"index": 0, "delta": delta, "finish_reason": finish_reason}],
    }


def chunk(delta: dict, *, finish_reason: str | None = None, model: str = MODEL, chunk_id: str = CHUNK_ID) -> bytes:
    """A `data:` event with one choice carrying `delta`."""
    return sse(chunk_object(delta, finish_reason=finish_reason, model=model, chunk_id=chunk_id))


def content(text: str, *, role: str | None = None, **kwargs) -> bytes:
    """A content delta event."""
    delta = {"role": role} if role else {}
    delta["content"] = text
    return chunk(delta, **kwargs)


def tool_fragment(index: int | None = 0, *, id: str | None = None, name: str | None = None,
                  arguments: str | None = None, type: str | None = None) -> dict:
    """One element of delta.tool_calls; only the given fields are present (index=None omits it)."""
    fragment: dict = {} if index is None else {"index": index}
    if id is not None:
        fragment["id"] = id
    if type is not None:
        fragment["type"] = type
    function = {}
    if name is not None:
        function["name"] = name
    if arguments is not None:
        function["arguments"] = arguments
    if function:
        fragment["function"] = function
    return fragment


def tool_calls(*fragments: dict, **kwargs) -> bytes:
    """A delta event carrying these tool-call fragments (several for interleaved calls)."""
    return chunk({"tool_calls": list(fragments)}, **kwargs)


def finish(reason: str = "stop", **kwargs) -> bytes:
    return chunk({}, finish_reason=reason, **kwargs)


def error_object(message: str, *, type: str = "invalid_request_error", code: str | None = None,
                 param: str | None = None) -> dict:
    return {"error": {"message": message, "type": type, "param": param, "code": code}}


def stream_error(message: str = "The server had an error while processing your request.", **kwargs) -> bytes:
    """An error object as a `data:` event inside a stream."""
    return sse(error_object(message, type=kwargs.pop("type", "server_error"), **kwargs))


def error_reply(status: int, message: str = "error", *, headers: Sequence[tuple[str, str]] = (), **kwargs) -> Reply:
    """A non-2xx reply with a JSON error body, as the chat services send it."""
    body = compact(error_object(message, **kwargs)).encode("utf-8")
    return Reply(status, [("Content-Type", "application/json"), *headers], body)


def sse_reply(body: bytes | Sequence[BodyPart], *, framing: str = "chunked", gap: float = 0.0,
              end: Drop | Stall | None = None, status: int = 200,
              headers: Sequence[tuple[str, str]] = SSE_HEADERS) -> Reply:
    """A 200 event-stream reply; a list body gives one network write per element."""
    return Reply(status, list(headers), body, framing=framing, gap=gap, end=end)


# -- choosing network writes -----------------------------------------------------------------

def split_at(data: bytes, *offsets: int) -> list[bytes]:
    """Splits `data` at the given byte offsets (any order; duplicates and 0/len are ignored)."""
    bounds = [0, *sorted({o for o in offsets if 0 < o < len(data)}), len(data)]
    return [data[a:b] for a, b in zip(bounds, bounds[1:])]


def split_every(data: bytes, size: int) -> list[bytes]:
    return [data[i:i + size] for i in range(0, len(data), size)]


def mid_char_offsets(data: bytes) -> list[int]:
    """Offsets that fall inside a multi-byte UTF-8 character (before a continuation byte)."""
    return [i for i in range(1, len(data)) if data[i] & 0xC0 == 0x80]


def mid_line_offsets(data: bytes) -> list[int]:
    """Offsets just after each `data:` prefix, i.e. inside an event line."""
    return [m.end() for m in re.finditer(rb"data:", data)]


# -- streamed assistant turns ----------------------------------------------------------------

@dataclass
class ToolCall:
    name: str
    arguments: str | dict = "{}"  # a dict is sent as compact JSON; a str is sent as is
    id: str | None = None  # None: "call_{turn}_{index}"

    def argument_text(self) -> str:
        return self.arguments if isinstance(self.arguments, str) else compact(self.arguments)


@dataclass
class Turn:
    """One assistant turn: text (a str streamed word by word, or explicit fragments) and/or calls."""

    text: str | Sequence[str] | None = None
    tool_calls: Sequence[ToolCall] = ()


def text_pieces(text: str) -> list[str]:
    """Word-sized fragments with the leading blank attached, as models stream them."""
    return _WORD_PIECE.findall(text) or [text]


def turn_events(turn: Turn, *, turn_number: int = 0, argument_chars: int = ARGUMENT_PIECE_CHARS,
                model: str = MODEL) -> list[bytes]:
    """The events of one streamed turn, one per element, ending with finish and [DONE]."""
    events = []
    pieces = [] if turn.text is None else text_pieces(turn.text) if isinstance(turn.text, str) else list(turn.text)
    for number, piece in enumerate(pieces):
        events.append(content(piece, role="assistant" if number == 0 else None, model=model))
    for index, call in enumerate(turn.tool_calls):
        call_id = call.id if call.id is not None else f"call_{turn_number}_{index}"
        events.append(tool_calls(tool_fragment(index, id=call_id, type="function", name=call.name, arguments=""),
                                 model=model))
        for piece in split_text(call.argument_text(), argument_chars):
            events.append(tool_calls(tool_fragment(index, arguments=piece), model=model))
    events.append(finish("tool_calls" if turn.tool_calls else "stop", model=model))
    events.append(done())
    return events


def split_text(text: str, size: int) -> list[str]:
    return [text[i:i + size] for i in range(0, len(text), size)]


TurnSource = Union[Turn, Callable[[Request], Turn]]


class ModelScript:
    """Answers successive chat requests with the given assistant turns, streamed, one per request.

    Use as a reply source: `server.default = ModelScript([...])` or `server.push(script, script)`.
    Each turn is a Turn or a function of the request returning one. Past the last turn it starts
    over when `cycle` is set, otherwise the server answers 500 and records the error.
    Safe to call from several connection threads.
    """

    def __init__(self, turns: Sequence[TurnSource], *, cycle: bool = False, gap: float = 0.0,
                 framing: str = "chunked"):
        self.turns = list(turns)
        self.cycle = cycle
        self.gap = gap
        self.framing = framing
        self._played = 0
        self._lock = threading.Lock()

    @property
    def played(self) -> int:
        with self._lock:
            return self._played

    def __call__(self, request: Request) -> Reply:
        with self._lock:
            number = self._played
            if number >= len(self.turns) and not self.cycle:
                raise IndexError(SCRIPT_EXHAUSTED_TEXT.format(len(self.turns)))
            self._played += 1
        source = self.turns[number % len(self.turns)]
        turn = source if isinstance(source, Turn) else source(request)
        return sse_reply(turn_events(turn, turn_number=number), framing=self.framing, gap=self.gap)

