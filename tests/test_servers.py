"""The local test servers themselves: exact wire bytes, recording, faults, scripts, demo."""

import http.client
import json
import pathlib
import socket
import subprocess
import sys
import threading

import pytest

from servers import Drop, Reply, ScriptedServer, Stall, Write
from servers import chat, embeddings

EXAMPLES = pathlib.Path(__file__).resolve().parent.parent / "examples"
sys.path.insert(0, str(EXAMPLES))
import demo_server  # noqa: E402

CLIENT_TIMEOUT = 10.0


def raw_exchange(server, request: bytes) -> bytes:
    """Sends raw request bytes and reads the raw response until the server closes."""
    with socket.create_connection(("127.0.0.1", server.port), timeout=CLIENT_TIMEOUT) as sock:
        sock.sendall(request)
        data = bytearray()
        while chunk := sock.recv(65536):
            data += chunk
        return bytes(data)


def post(url_or_server, path="/", body=b"", headers=None, connection=None):
    """POSTs over http.client; returns (status, response headers, body bytes)."""
    own = connection is None
    if own:
        connection = http.client.HTTPConnection("127.0.0.1", url_or_server.port, timeout=CLIENT_TIMEOUT)
    payload = json.dumps(body).encode() if isinstance(body, dict) else body
    try:
        connection.request("POST", path, payload, headers or {})
        response = connection.getresponse()
        return response.status, response.headers, response.read()
    finally:
        if own:
            connection.close()


def decode_stream(body: bytes):
    """Minimal chat-stream reader: content fragments and tool calls assembled by index."""
    fragments, calls = [], {}
    for line in body.split(b"\n"):
        payload = line.strip()[len(b"data:"):].strip() if line.startswith(b"data:") else None
        if not payload or payload == b"[DONE]":
            continue
        delta = json.loads(payload)["choices"][0]["delta"]
        if isinstance(delta.get("content"), str):
            fragments.append(delta["content"])
        for fragment in delta.get("tool_calls") or []:
            entry = calls.setdefault(fragment.get("index", 0), {"id": "", "name": "", "arguments": ""})
            function = fragment.get("function", {})
            entry["id"] += fragment.get("id", "")
            entry["name"] += function.get("name", "")
            entry["arguments"] += function.get("arguments", "")
    return fragments, [calls[i] for i in sorted(calls)]


GET_CLOSE = b"GET /x HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"


@pytest.mark.parametrize("framing, expected_body_wire, extra_header", [
    ("length", b"ab\xc3\xa9\n", b"Content-Length: 5\r\n"),
    ("chunked", b"2\r\nab\r\n1\r\n\xc3\r\n2\r\n\xa9\n\r\n0\r\n\r\n", b"Transfer-Encoding: chunked\r\n"),
    ("close", b"ab\xc3\xa9\n", b"Connection: close\r\n"),
])
def test_reply_wire_bytes_are_exact_for_each_framing(framing, expected_body_wire, extra_header):
    reply = Reply(201, [("X-Case", "KeepMe")], [b"ab", b"\xc3", b"\xa9\n"], framing=framing, reason="Made")
    with ScriptedServer([reply]) as server:
        wire = raw_exchange(server, GET_CLOSE)
    assert wire == b"HTTP/1.1 201 Made\r\nX-Case: KeepMe\r\n" + extra_header + b"\r\n" + expected_body_wire


def test_raw_reply_is_the_whole_response():
    with ScriptedServer([Reply(body=[b"HTTP/1.0 200 OK\r\n\r\n", b"free form"], framing="raw")]) as server:
        assert raw_exchange(server, GET_CLOSE) == b"HTTP/1.0 200 OK\r\n\r\nfree form"


def test_gated_write_is_held_until_the_client_saw_the_previous_one():
    gate = threading.Event()
    reply = Reply(body=[b"data: first\n", Write(b"data: \xc3", wait=gate), Write(b"\xa9\n", delay=0.01)],
                  framing="close")
    with ScriptedServer([reply]) as server:
        with socket.create_connection(("127.0.0.1", server.port), timeout=CLIENT_TIMEOUT) as sock:
            sock.sendall(GET_CLOSE)
            received = bytearray()
            while not received.endswith(b"data: first\n"):
                received += sock.recv(65536)
            sock.settimeout(0.2)
            with pytest.raises(socket.timeout):
                sock.recv(65536)  # nothing more may come before the gate opens
            sock.settimeout(CLIENT_TIMEOUT)
            gate.set()
            while chunk := sock.recv(65536):
                received += chunk
    assert received.endswith(b"\r\n\r\ndata: first\ndata: \xc3\xa9\n")


def test_requests_are_recorded_exactly():
    with ScriptedServer([Reply(), Reply()]) as server:
        connection = http.client.HTTPConnection("127.0.0.1", server.port, timeout=CLIENT_TIMEOUT)
        connection.putrequest("POST", "/v1/chat?x=1&y=", skip_accept_encoding=True)
        for name, value in [("Content-Type", "application/json"), ("authorization", "Bearer k"),
                            ("X-Dup", "a"), ("Content-Length", "4"), ("x-dup", "b")]:
            connection.putheader(name, value)
        connection.endheaders(b"\x00\xff{}")
        connection.getresponse().read()
        connection.request("PUT", "/chunked", body=iter([b"ab", b"", b"cd"]), encode_chunked=True)
        connection.getresponse().read()
        connection.close()
        first, second = server.wait_for_requests(2)
    assert (first.method, first.path, first.query, first.body) == ("POST", "/v1/chat", {"x": ["1"], "y": [""]},
                                                                  b"\x00\xff{}")
    assert first.headers.names() == ["Host", "Content-Type", "authorization", "X-Dup", "Content-Length", "x-dup"]
    assert first.headers["AUTHORIZATION"] == "Bearer k" and "content-type" in first.headers
    assert first.headers.get_all("x-dup") == ["a", "b"] and first.headers.get("Missing") is None
    assert (second.method, second.body, second.connection) == ("PUT", b"abcd", 0)


@pytest.mark.parametrize("reply, error", [
    (Reply(body=b"never", end=Drop(0)), http.client.RemoteDisconnected),
    (Reply(body=b"never", end=Drop(0, reset=True)), ConnectionResetError),
    (Reply(body=b"never", end=Drop(5)), http.client.BadStatusLine),  # inside the status line
    (Reply(body=[b"data: x\n\n"], framing="chunked", end=Drop()), http.client.IncompleteRead),
    (Reply(body=b"short", content_length=50, end=Drop()), http.client.IncompleteRead),
])
def test_dropped_connections_are_client_errors(reply, error):
    with ScriptedServer([reply]) as server:
        with pytest.raises(error):
            post(server, "/drop", b"{}")
        [request] = server.wait_for_requests(1)
    assert request.body == b"{}"


def test_stall_holds_the_connection_until_the_server_stops():
    server = ScriptedServer([Reply(body=[b"data: partial\n"], framing="chunked", end=Stall())]).start()
    try:
        with socket.create_connection(("127.0.0.1", server.port), timeout=CLIENT_TIMEOUT) as sock:
            sock.sendall(GET_CLOSE)
            received = bytearray()
            while not received.endswith(b"data: partial\n\r\n"):
                received += sock.recv(65536)
            sock.settimeout(0.2)
            with pytest.raises(socket.timeout):
                sock.recv(65536)
            sock.settimeout(CLIENT_TIMEOUT)
            server.stop()
            assert sock.recv(65536) == b""  # closed without the chunked terminator
    finally:
        server.stop()


def test_timed_stall_before_head_then_close():
    with ScriptedServer([Reply(body=b"x", end=Stall(0, seconds=0.1))]) as server:
        with pytest.raises(http.client.RemoteDisconnected):
            post(server)


def test_keep_alive_reuses_the_connection_until_a_reply_closes_it():
    with ScriptedServer([Reply(body=b"1"), Reply(body=b"2", keep_alive=False), Reply(body=b"3")]) as server:
        connection = http.client.HTTPConnection("127.0.0.1", server.port, timeout=CLIENT_TIMEOUT)
        bodies = [post(server, connection=connection)[2] for _ in range(3)]
        connection.close()
        requests = server.wait_for_requests(3)
    assert bodies == [b"1", b"2", b"3"]
    assert [r.connection for r in requests] == [0, 0, 1] and server.connections == 2


def test_default_reply_after_the_queue_and_unscripted_requests():
    with ScriptedServer([Reply(body=b"scripted")], default=lambda r: Reply(body=r.path.encode())) as server:
        assert post(server, "/a")[2] == b"scripted"
        assert post(server, "/b")[2] == b"/b"
        server.default = None
        status, _, body = post(server, "/c")
        assert server.pending == 0 and server.errors == [body.decode()]
    assert status == 500 and b"POST /c" in body


def test_wait_for_requests_wakes_on_concurrent_requests_and_times_out():
    with ScriptedServer(default=Reply(body=b"ok")) as server:
        with pytest.raises(TimeoutError):
            server.wait_for_requests(1, timeout=0.05)
        threads = [threading.Thread(target=post, args=(server, f"/{n}")) for n in range(4)]
        for thread in threads:
            thread.start()
        paths = sorted(r.path for r in server.wait_for_requests(4))
        for thread in threads:
            thread.join()
    assert paths == ["/0", "/1", "/2", "/3"]


def test_chat_event_bytes_and_splitting():
    assert chat.content("hé", role="assistant") == (
        b'data: {"id":"chatcmpl-scripted","object":"chat.completion.chunk","created":1700000000,'
        b'"model":"scripted-model","choices":[{"index":0,"delta":{"role":"assistant","content":"h\xc3\xa9"},'
        b'"finish_reason":null}]}\n\n')
    interleaved = chat.tool_calls(chat.tool_fragment(1, id="b", name="f"), chat.tool_fragment(None, arguments="{"))
    assert json.loads(interleaved[6:])["choices"][0]["delta"]["tool_calls"] == [
        {"index": 1, "id": "b", "function": {"name": "f"}}, {"function": {"arguments": "{"}}]
    assert json.loads(chat.stream_error("boom")[6:])["error"]["message"] == "boom"
    assert chat.done() == b"data: [DONE]\n\n"

    data = chat.content("é€") + chat.done()
    inside = chat.mid_char_offsets(data)
    assert len(inside) == 3 and all(data[i] & 0xC0 == 0x80 for i in inside)
    pieces = chat.split_at(data, *inside, *chat.mid_line_offsets(data))
    assert b"".join(pieces) == data and len(pieces) == 6
    assert chat.split_every(b"abcde", 2) == [b"ab", b"cd", b"e"]


def test_split_events_reach_a_client_intact():
    data = chat.content("naïve ") + chat.content("日本") + chat.done()
    writes = chat.split_at(data, *chat.mid_char_offsets(data))
    with ScriptedServer([chat.sse_reply(writes, gap=0.001)]) as server:
        status, headers, body = post(server)
    assert status == 200 and headers["Content-Type"] == "text/event-stream"
    assert body == data and decode_stream(body)[0] == ["naïve ", "日本"]


def test_model_script_plays_a_tool_round_trip_then_reports_exhaustion():
    script = chat.ModelScript([
        chat.Turn(tool_calls=[chat.ToolCall("get_weather", {"city": "Oslo, Norway and surroundings"}),
                              chat.ToolCall("get_time", "{}", id="given")]),
        lambda request: chat.Turn(text=f"Saw {len(request.json()['messages'])} messages."),
    ])
    with ScriptedServer(default=script) as server:
        _, _, first = post(server, "/v1/chat/completions", {"messages": [{"role": "user"}]})
        _, _, second = post(server, "/v1/chat/completions", {"messages": [{}, {}, {}]})
        status, _, _ = post(server, "/v1/chat/completions", {"messages": []})
        errors = server.errors
    assert decode_stream(first) == ([], [
        {"id": "call_0_0", "name": "get_weather", "arguments": '{"city":"Oslo, Norway and surroundings"}'},
        {"id": "given", "name": "get_time", "arguments": "{}"}])
    assert first.count(b'"arguments":"') > 3  # arguments arrive in several fragments
    assert decode_stream(second) == (["Saw", " 3", " messages."], [])
    assert b'"finish_reason":"tool_calls"' in first and b'"finish_reason":"stop"' in second
    assert status == 500 and "exhausted after 2 turns" in errors[0] and script.played == 2


def test_embedding_service_shapes_orders_and_similarity():
    service = embeddings.EmbeddingService(dimensions=32, order=embeddings.reversed_order)
    texts = ["the cat sat on the mat", "a cat sat on a mat", "quarterly stock market report"]
    with ScriptedServer([embeddings.error_reply(401, b'{"error":"bad key"}')], default=service) as server:
        assert post(server, body={"input": "x", "model": "m"})[:3:2] == (401, b'{"error":"bad key"}')
        data = json.loads(post(server, body={"input": texts, "model": "m"})[2])["data"]
        [single] = json.loads(post(server, body={"input": "hello", "model": "m"})[2])["data"]
    assert [entry["index"] for entry in data] == [2, 1, 0]
    vectors = {entry["index"]: entry["embedding"] for entry in data}
    assert all(len(v) == 32 for v in vectors.values()) and vectors[0] == embeddings.embed_text(texts[0], 32)
    assert embeddings.cosine(vectors[0], vectors[1]) > embeddings.cosine(vectors[0], vectors[2]) + 0.3
    assert single["index"] == 0 and single["embedding"] == embeddings.embed_text("hello", 32)
    assert embeddings.embed_text("...", 4) == [0.0] * 4


def test_embedding_bodies_can_script_count_and_index_faults():
    body = json.loads(embeddings.embeddings_body([[1.0], [2.0], [3.0]], order=[2, 0]))
    assert [(e["index"], e["embedding"]) for e in body["data"]] == [(2, [3.0]), (0, [1.0])]
    entries = json.loads(embeddings.entries_body([(7, [0.5]), (7, [0.25])]))["data"]
    assert [(e["index"], e["embedding"]) for e in entries] == [(7, [0.5]), (7, [0.25])]


WEATHER_SCHEMA = {"type": "function", "function": {"name": "get_weather", "parameters": {"type": "object"}}}
SEARCH_SCHEMA = {"type": "function", "function": {"name": "search_docs", "parameters": {"type": "object"}}}
SEARCH_RESULT = ("Here are the most relevant text chunks found in the knowledge base:\n\n"
                 "--- SECTION 1 (Similarity Score: 0.91) ---\nReset it from the account page.\n\n")


@pytest.mark.parametrize("question, tools, tool, arguments, result, quoted", [
    ("What's the weather in Tokyo today?", [WEATHER_SCHEMA, SEARCH_SCHEMA], "get_weather", {"city": "Tokyo"},
     "Sunny, 21 °C", '"Sunny, 21 °C"'),
    ("Is it raining?", [WEATHER_SCHEMA], "get_weather", {"city": "Paris"}, "Rain", '"Rain"'),
    ("How do I reset my password?", [WEATHER_SCHEMA, SEARCH_SCHEMA], "search_docs",
     {"search_text": "How do I reset my password?"}, SEARCH_RESULT, '"Reset it from the account page."'),
])
def test_demo_server_tool_round_trip(question, tools, tool, arguments, result, quoted):
    messages = [{"role": "system", "content": "be brief"}, {"role": "user", "content": question}]
    with demo_server.DemoServer() as server:
        connection = http.client.HTTPConnection("127.0.0.1", int(server.url.rsplit(":", 1)[1]), timeout=10)
        _, _, first = post(None, "/v1/chat/completions", {"model": "m", "messages": messages, "stream": True,
                                                           "tools": tools}, connection=connection)
        [call] = decode_stream(first)[1]
        messages += [{"role": "assistant", "tool_calls": [{"id": call["id"], "type": "function", "function": {
                         "name": call["name"], "arguments": call["arguments"]}}]},
                     {"role": "tool", "content": result, "tool_call_id": call["id"]}]
        _, headers, second = post(None, "/v1/chat/completions", {"model": "m", "messages": messages,
                                                                  "stream": True, "tools": tools},
                                  connection=connection)
        connection.close()
    assert (call["name"], json.loads(call["arguments"])) == (tool, arguments) and call["id"]
    fragments, calls = decode_stream(second)
    assert calls == [] and quoted in "".join(fragments) and len(fragments) > 3
    assert headers["Content-Type"] == "text/event-stream"


def test_demo_server_embeddings_and_command_line():
    process = subprocess.Popen([sys.executable, str(EXAMPLES / "demo_server.py"), "--port", "0"],
                               stdout=subprocess.PIPE, text=True)
    try:
        url = process.stdout.readline().split()[4]
        connection = http.client.HTTPConnection(url.removeprefix("http://"), timeout=CLIENT_TIMEOUT)
        _, _, body = post(None, "/v1/embeddings", {"input": ["a b", "c"], "model": "m"}, connection=connection)
        connection.close()
    finally:
        process.terminate()
        process.wait(CLIENT_TIMEOUT)
    data = json.loads(body)["data"]
    assert [e["index"] for e in data] == [0, 1]
    assert data[0]["embedding"] == demo_server.embed_text("a b") and len(data[1]["embedding"]) == 64
