"""A local OpenAI-compatible server that plays a small tool-calling model, for running the demo offline.

    python examples/demo_server.py --port 8765

Point an LLMConfig at http://127.0.0.1:8765/v1/chat/completions (any model name and key) and a
RagEngine at http://127.0.0.1:8765/v1/embeddings. The "model" is a fixed script:

- a fresh user question is answered with a streamed tool call: get_weather with {"city": ...}
  (the city named in the question, else Paris), or, for a question that is not about the weather
  when a search_* tool is offered, that tool with {"search_text": <the question>}, or, when an
  ask_* tool is offered (an agent that delegates), that tool with {"question": <the question>};
- after tool results, it streams a short answer word by word that quotes them;
- without a usable tool it answers in plain text.

Embeddings are deterministic: a hashed bag of words, so texts sharing words are close.
Only the Python standard library is used; importing this file starts nothing.
"""

from __future__ import annotations

import argparse
import hashlib
import json
import math
import re
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

DEFAULT_PORT = 8765
DEFAULT_CITY = "Paris"
WEATHER_TOOL = "get_weather"
SEARCH_TOOL_PREFIX = "search_"
DELEGATE_TOOL_PREFIX = "ask_"
EMBEDDING_DIMENSIONS = 64
MODEL_NAME = "demo-model"
READY_TEXT = "Demo model server on {url} (chat: {url}/v1/chat/completions, embeddings: {url}/v1/embeddings)"
WEATHER_ANSWER = 'The {tool} tool says: "{result}". Have a nice day!'
SEARCH_ANSWER = 'According to the knowledge base: "{result}"'
DELEGATE_ANSWER = 'The {tool} tool reports: "{result}"'
NO_TOOL_ANSWER = "I am the offline demo model and have no tool for that. You asked: {question}"
QUOTE_LIMIT = 400

WEATHER_WORDS = ("weather", "temperature", "rain", "raining", "sunny", "snow", "wind", "forecast",
                 "hot", "cold", "warm", "umbrella", "cloudy")
KNOWN_CITIES = ("Amsterdam", "Athens", "Bangkok", "Barcelona", "Berlin", "Boston", "Brussels", "Budapest",
                "Buenos Aires", "Cairo", "Chicago", "Copenhagen", "Dublin", "Hong Kong", "Istanbul", "Lisbon",
                "London", "Los Angeles", "Madrid", "Mexico City", "Milan", "Moscow", "Mumbai", "Munich",
                "Nairobi", "New York", "Oslo", "Paris", "Prague", "Rome", "San Francisco", "Seoul",
                "Singapore", "Stockholm", "Sydney", "Tokyo", "Toronto", "Vienna", "Warsaw", "Zurich")
_CITY_AFTER_PREPOSITION = re.compile(r"\b(?:in|at|for)\s+([A-Z][\w'-]*(?:\s+[A-Z][\w'-]*)*)")
_WORD_PIECE = re.compile(r"\s*\S+|\s+")
_WORD = re.compile(r"\w+")


# -- wire format ---------------------------------------------------------------------------

def _compact(value) -> str:
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


def _event(delta: dict, finish_reason: str | None = None) -> bytes:
    chunk = {"id": "chatcmpl-demo", "object": "chat.completion.chunk", "created": int(time.time()),
             "model": MODEL_NAME, "choices": [{"index": 0, "delta": delta, "finish_reason": finish_reason}]}
    return b"data: " + _compact(chunk).encode("utf-8") + b"\n\n"


DONE_EVENT = b"data: [DONE]\n\n"


def text_events(text: str) -> list[bytes]:
    """A streamed text answer, one event per word."""
    pieces = _WORD_PIECE.findall(text) or [text]
    events = [_event({"role": "assistant", "content": pieces[0]})]
    events += [_event({"content": piece}) for piece in pieces[1:]]
    return events + [_event({}, "stop"), DONE_EVENT]


def tool_call_events(call_id: str, name: str, arguments: dict) -> list[bytes]:
    """A streamed tool call: id and name first, then the arguments in two fragments."""
    text = _compact(arguments)
    half = len(text) // 2
    opening = {"index": 0, "id": call_id, "type": "function", "function": {"name": name, "arguments": ""}}
    return [_event({"role": "assistant", "content": None, "tool_calls": [opening]}),
            _event({"tool_calls": [{"index": 0, "function": {"arguments": text[:half]}}]}),
            _event({"tool_calls": [{"index": 0, "function": {"arguments": text[half:]}}]}),
            _event({}, "tool_calls"), DONE_EVENT]


def embed_text(text: str, dimensions: int = EMBEDDING_DIMENSIONS) -> list[float]:
    """Signed hashed bag of words, L2-normalised (all zeros for a text without words)."""
    vector = [0.0] * dimensions
    for word in _WORD.findall(text.lower()):
        digest = int.from_bytes(hashlib.blake2b(word.encode("utf-8"), digest_size=8).digest(), "little")
        vector[digest % dimensions] += 1.0 if (digest >> 63) & 1 else -1.0
    norm = math.sqrt(sum(x * x for x in vector))
    return [round(x / norm, 6) for x in vector] if norm else vector


# -- the scripted model --------------------------------------------------------------------

def find_city(question: str) -> str:
    lowered = question.lower()
    for city in KNOWN_CITIES:
        if re.search(r"\b" + re.escape(city.lower()) + r"\b", lowered):
            return city
    match = _CITY_AFTER_PREPOSITION.search(question)
    return match.group(1) if match else DEFAULT_CITY


def _quote(text: str) -> str:
    lines = [line.strip() for line in text.splitlines()]
    # Search results come as a header and "--- SECTION n ---" lines around the chunk texts.
    kept = [line for line in lines if line and not line.startswith("---") and not line.endswith(":")]
    quoted = " ".join(kept or lines).strip()
    return quoted if len(quoted) <= QUOTE_LIMIT else quoted[:QUOTE_LIMIT] + "..."


def _tool_names(body: dict) -> list[str] | None:
    tools = body.get("tools")
    if not isinstance(tools, list):
        return None
    return [t.get("function", {}).get("name", "") for t in tools if isinstance(t, dict)]


def _call_names(messages: list) -> dict[str, str]:
    names = {}
    for message in messages:
        for call in message.get("tool_calls") or []:
            names[call.get("id", "")] = call.get("function", {}).get("name", "")
    return names


def answer_events(body: dict) -> list[bytes]:
    """The streamed events answering one chat request body."""
    messages = [m for m in body.get("messages", []) if isinstance(m, dict)]
    last = messages[-1] if messages else {}
    if last.get("role") == "tool":
        results = []
        for message in reversed(messages):
            if message.get("role") != "tool":
                break
            results.insert(0, message)
        names = _call_names(messages)
        parts = []
        for result in results:
            tool = names.get(result.get("tool_call_id") or "", WEATHER_TOOL)
            if tool.startswith(SEARCH_TOOL_PREFIX):
                template = SEARCH_ANSWER
            elif tool.startswith(DELEGATE_TOOL_PREFIX):
                template = DELEGATE_ANSWER
            else:
                template = WEATHER_ANSWER
            parts.append(template.format(tool=tool, result=_quote(result.get("content") or "")))
        return text_events(" ".join(parts))

    question = last.get("content") or ""
    tools = _tool_names(body) or []
    search_tools = [name for name in tools if name.startswith(SEARCH_TOOL_PREFIX)]
    about_weather = any(word in _WORD.findall(question.lower()) for word in WEATHER_WORDS)
    call_id = "call_" + hashlib.sha1(f"{len(messages)}:{question}".encode("utf-8")).hexdigest()[:12]
    delegate_tools = [name for name in tools if name.startswith(DELEGATE_TOOL_PREFIX)]
    if search_tools and not (about_weather and WEATHER_TOOL in tools):
        return tool_call_events(call_id, search_tools[0], {"search_text": question})
    if delegate_tools:
        return tool_call_events(call_id, delegate_tools[0], {"question": question})
    if WEATHER_TOOL in tools:
        return tool_call_events(call_id, WEATHER_TOOL, {"city": find_city(question)})
    return text_events(NO_TOOL_ANSWER.format(question=question))


def embeddings_body(body: dict) -> bytes:
    inputs = body.get("input", "")
    inputs = [inputs] if isinstance(inputs, str) else list(inputs)
    data = [{"object": "embedding", "index": i, "embedding": embed_text(str(text))} for i, text in enumerate(inputs)]
    reply = {"object": "list", "data": data, "model": body.get("model", MODEL_NAME),
             "usage": {"prompt_tokens": 0, "total_tokens": 0}}
    return _compact(reply).encode("utf-8")


# -- HTTP ----------------------------------------------------------------------------------

class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "orvane-demo"
    word_delay = 0.0

    def log_message(self, format, *args):  # keep the demo's console for the demo itself
        pass

    def do_GET(self):
        self._send_json(200, b'{"status":"ok"}')

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        try:
            body = json.loads(self.rfile.read(length) or b"{}")
        except ValueError as error:
            message = _compact({"error": {"message": f"invalid JSON body: {error}", "type": "invalid_request_error"}})
            self._send_json(400, message.encode("utf-8"))
            return
        if self.path.rstrip("/").endswith("/embeddings"):
            self._send_json(200, embeddings_body(body))
        else:
            self._stream(answer_events(body))

    def _send_json(self, status: int, payload: bytes) -> None:
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        self.wfile.write(payload)

    def _stream(self, events: list[bytes]) -> None:
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Cache-Control", "no-cache")
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        for number, data in enumerate(events):
            if number and self.word_delay:
                time.sleep(self.word_delay)
            self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
            self.wfile.flush()
        self.wfile.write(b"0\r\n\r\n")


class DemoServer:
    """The demo server on a background thread; port 0 picks a free port. Start/stop from one thread."""

    def __init__(self, host: str = "127.0.0.1", port: int = 0, word_delay: float = 0.0):
        handler = type("DemoHandler", (_Handler,), {"word_delay": word_delay})
        self._http = ThreadingHTTPServer((host, port), handler)
        self._http.daemon_threads = True
        self._thread: threading.Thread | None = None

    @property
    def url(self) -> str:
        host, port = self._http.server_address[:2]
        return f"http://{host}:{port}"

    @property
    def chat_url(self) -> str:
        return self.url + "/v1/chat/completions"

    @property
    def embeddings_url(self) -> str:
        return self.url + "/v1/embeddings"

    def start(self) -> "DemoServer":
        self._thread = threading.Thread(target=self._http.serve_forever, args=(0.05,), name="demo-server", daemon=True)
        self._thread.start()
        return self

    def stop(self) -> None:
        self._http.shutdown()
        self._http.server_close()
        if self._thread is not None:
            self._thread.join()

    def serve_forever(self) -> None:
        """Serves on the calling thread until interrupted."""
        try:
            self._http.serve_forever()
        except KeyboardInterrupt:
            pass
        finally:
            self._http.server_close()

    def __enter__(self) -> "DemoServer":
        return self.start()

    def __exit__(self, *exc_info) -> None:
        self.stop()


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description="Offline OpenAI-compatible demo model server.")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=DEFAULT_PORT, help="0 picks a free port")
    parser.add_argument("--word-delay", type=float, default=0.05, help="seconds between streamed words")
    options = parser.parse_args(argv)
    server = DemoServer(options.host, options.port, options.word_delay)
    print(READY_TEXT.format(url=server.url), flush=True)
    server.serve_forever()
    return 0


if __name__ == "__main__":
    sys.exit(main())
