"""Agent.run against a chat service that misbehaves on the wire: any bytes, framing, encoding and
pauses. Every case runs in a child interpreter, so a case that crashes reports its signal instead
of taking pytest down; the scripted server runs here and records what the child sent."""
from __future__ import annotations

import gzip
import json
import signal
from dataclasses import dataclass
from typing import Callable, Sequence

import pytest

import _orvane
from servers.chat import (SSE_HEADERS, ModelScript, Turn, content, done, finish, split_at, sse_reply, tool_calls,
                          tool_fragment, turn_events)
from servers.scripted_http import Drop, Reply, Request, ScriptedServer, Write
from support.child import run_child

CHAT_PATH = "/v1/chat/completions"
ENDED_EARLY = ("error reading response body: the reply ended before the answer was complete "
               "(no finish_reason and no [DONE])")
CUT_OFF_NOTICE = ("\n[API NOTICE] The model's answer was cut off: the server ended the turn with "
                  "finish_reason \"length\" (its reply-length limit).\n")
ARGUMENT_PARSE_START = "ERROR: The JSON arguments you sent could not be parsed. Syntax error: "

# The child builds an agent on the server's URL (with a `lookup` tool when asked), runs one
# question and prints the outcome as the last line of its standard output.
CHILD_RUN = """
import json, _orvane
agent = _orvane.Agent("hostile", "", _orvane.LLMConfig("scripted-model", api_key="k", base_url={url!r}))
if {with_tool!r}:
    def lookup(city: str) -> str:
        "Looks a city up."
        return "found " + city
    agent.register_tool(lookup)
try:
    outcome = {{"result": agent.run("Hi", "s")}}
except BaseException as error:
    outcome = {{"error": type(error).__name__ + ": " + str(error)}}
print("\\n" + json.dumps(outcome))
"""


def stream_of(text: str) -> bytes:
    return b"".join(turn_events(Turn(text)))


def completion(message: dict, finish_reason: str = "stop") -> Reply:
    body = {"id": "c", "object": "chat.completion", "choices": [
        {"index": 0, "message": {"role": "assistant", **message}, "finish_reason": finish_reason}]}
    return Reply(200, [("Content-Type", "application/json")], json.dumps(body))


PAGE = "<!doctype html><title>Proxy login</title>" + "é" * 300
CUT_ARGUMENTS = '{"city": "'
MID_CHARACTER = stream_of("héllo wörld 😀")


def second_request_repairs_the_cut_call(requests: list[Request]) -> None:
    assistant, tool = requests[1].json()["messages"][1:3]
    assert assistant["tool_calls"][0]["function"]["arguments"] == "{}"
    assert tool["role"] == "tool" and tool["content"].startswith(ARGUMENT_PARSE_START)
    assert tool["content"].endswith(". Received arguments: " + CUT_ARGUMENTS + ". Please fix the JSON format and try again.")


def second_request_carries_the_tool_result(requests: list[Request]) -> None:
    messages = requests[1].json()["messages"]
    assert [m["content"] for m in messages if m["role"] == "tool"] == ["found Oslo"]


def asks_for_every_encoding(requests: list[Request]) -> None:
    offered = requests[0].headers.get("Accept-Encoding") or ""
    assert "gzip" in offered


@dataclass
class Case:
    id: str
    replies: Sequence[Reply | Callable]
    result: str | None = None  # the run's answer, or else ...
    error: str | None = None  # ... the start of its exception's text
    requests: int = 1
    with_tool: bool = False
    stdout: str = ""  # found in the child's standard output
    stderr: str = ""  # found in its standard error
    check: Callable[[list[Request]], None] | None = None


CASES = [
    Case("gzip-encoded stream",
         [Reply(200, [*SSE_HEADERS, ("Content-Encoding", "gzip")], gzip.compress(stream_of("Hello there")))],
         result="Hello there", check=asks_for_every_encoding),
    Case("gzip-encoded stream, chunked in three writes",
         [sse_reply(split_at(gzip.compress(stream_of("zipped")), 5, 20),
                    headers=[*SSE_HEADERS, ("Content-Encoding", "gzip")])],
         result="zipped"),
    Case("an HTML page with status 200",
         [Reply(200, [("Content-Type", "text/html")], PAGE)],
         error="RuntimeError: Unexpected internal system error: API Error [200 OK]: the reply is neither an event "
               "stream nor JSON (content type 'text/html'): " + PAGE[:200]),
    Case("a whole JSON completion", [completion({"content": "whole answer"})], result="whole answer"),
    Case("a whole JSON completion with a tool call",
         [completion({"content": None, "tool_calls": [{"id": "t1", "type": "function", "function": {
             "name": "lookup", "arguments": '{"city":"Oslo"}'}}]}, "tool_calls"),
          ModelScript([Turn("done")])],
         result="done", requests=2, with_tool=True, check=second_request_carries_the_tool_result),
    Case("CR line ends", [sse_reply(stream_of("carriage returns").replace(b"\n", b"\r"))], result="carriage returns"),
    Case("CR LF line ends split between writes",
         [sse_reply(split_at(stream_of("both ends").replace(b"\n", b"\r\n"), 7, 8, 40))], result="both ends"),
    Case("pauses mid-line and mid-character",
         [sse_reply([Write(part, delay=0.02) for part in split_at(MID_CHARACTER, 8, MID_CHARACTER.index("ö".encode()) + 1)])],
         result="héllo wörld 😀"),
    Case("invalid UTF-8 inside a data line",
         [sse_reply(b'data: {"choices":[{"delta":{"content":"a\xffb"}}]}\n\n' + finish() + done())],
         result="a\ufffdb"),
    Case("closed cleanly mid-answer, then a whole answer",
         [sse_reply(content("partial"), framing="close"), ModelScript([Turn("complete")])],
         result="complete", requests=2, stdout="[Warning] Stream Network error: " + ENDED_EARLY + ". Retrying in 1500 ms..."),
    Case("a Content-Length shorter than the stream, then a whole answer",
         [Reply(200, list(SSE_HEADERS), stream_of("long answer"), content_length=30, keep_alive=False),
          ModelScript([Turn("short")])],
         result="short", requests=2, stdout="[Warning] Stream Network error: " + ENDED_EARLY),
    Case("a Content-Length longer than the stream",
         [Reply(200, list(SSE_HEADERS), content("so far"), content_length=10_000, end=Drop())],
         error="RuntimeError: Unexpected internal system error: Stream buffer error: error reading response body: "),
    Case("a chunk size that is not hexadecimal",
         [Reply(200, body=[b"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n",
                           b"zz\r\n" + content("x") + b"\r\n0\r\n\r\n"], framing="raw")],
         error="RuntimeError: Unexpected internal system error: Stream buffer error: error reading response body: "),
    Case("cut at the length limit inside a tool call's arguments",
         [sse_reply(tool_calls(tool_fragment(0, id="t1", type="function", name="lookup", arguments=CUT_ARGUMENTS))
                    + finish("length") + done()),
          ModelScript([Turn("Sorry, I was cut off.")])],
         result="Sorry, I was cut off.", requests=2, with_tool=True, stderr=CUT_OFF_NOTICE,
         check=second_request_repairs_the_cut_call),
]


@pytest.mark.timeout(120)
@pytest.mark.parametrize("case", CASES, ids=[case.id for case in CASES])
def test_hostile_chat_server(case: Case):
    with ScriptedServer(list(case.replies)) as server:
        child = run_child(CHILD_RUN.format(url=server.url_for(CHAT_PATH), with_tool=case.with_tool))
        if child.returncode < 0:
            pytest.fail(f"the child crashed with {signal.Signals(-child.returncode).name}:\n{child.stderr[-2000:]}")
        assert child.returncode == 0, child.stderr[-2000:]
        outcome = json.loads(child.stdout.rstrip("\n").rsplit("\n", 1)[-1])
        if case.error is None:
            assert outcome == {"result": case.result}
        else:
            assert "error" in outcome and outcome["error"].startswith(case.error), outcome
        assert case.stdout in child.stdout
        assert case.stderr in child.stderr
        assert child.stderr.count("[API NOTICE]") == (1 if case.stderr == CUT_OFF_NOTICE else 0)
        requests = server.requests
        assert len(requests) == case.requests
        assert server.errors == []
        if case.check is not None:
            case.check(requests)


# -- what the caller gives: URLs and texts that end up in requests ------------------------------

@pytest.mark.parametrize("url, reason", [
    ("file:///etc/passwd", "the URL scheme 'file' is not allowed (only http and https are)"),
    ("ftp://127.0.0.1:1/x", "the URL scheme 'ftp' is not allowed (only http and https are)"),
    ("127.0.0.1:1/v1/chat/completions", "invalid URL: Unsupported URL scheme"),
    ("localhost/v1", "invalid URL: Bad scheme"),
])
def test_urls_other_than_http_and_https_fail_at_once(url, reason, capfd):
    expected = f"error sending request for url ({url}): {reason}"
    agent = _orvane.Agent("a", "", _orvane.LLMConfig("m", base_url=url))
    with pytest.raises(RuntimeError) as raised:
        agent.run("Hi", "s")
    assert str(raised.value) == "Unexpected internal system error: Network Error: " + expected
    engine = _orvane.RagEngine(base_url=url)
    with pytest.raises(RuntimeError) as raised:
        engine.load_document("docs", "some text", "src")
    assert str(raised.value) == "RAG loading error: " + expected
    with pytest.raises(RuntimeError) as raised:
        engine.search("docs", "query")
    assert str(raised.value) == "RAG search error: " + expected
    assert "Retrying" not in capfd.readouterr().out


@pytest.mark.parametrize("arguments, message", [
    ({"model": "m", "api_key": "sk\r\nX-Injected: yes"}, "api_key must not contain control characters (found U+000D)"),
    ({"model": "m\n"}, "model must not contain control characters (found U+000A)"),
    ({"model": "m", "provider": "open\x00ai"}, "provider must not contain control characters (found U+0000)"),
    ({"model": "m", "api_key": "k\x85"}, "api_key must not contain control characters (found U+0085)"),
])
def test_control_characters_are_refused_at_construction(arguments, message):
    with pytest.raises(ValueError) as raised:
        _orvane.LLMConfig(**arguments, base_url="http://127.0.0.1:1/")
    assert str(raised.value) == message
    rag_arguments = {name: value for name, value in arguments.items() if name != "provider"}
    if len(rag_arguments) == len(arguments):
        with pytest.raises(ValueError) as raised:
            _orvane.RagEngine(**rag_arguments)
        assert str(raised.value) == message
    _orvane.LLMConfig("модель ✓", api_key="ключ-😀", provider="custom", base_url="http://127.0.0.1:1/")
    _orvane.RagEngine(model="модель ✓", api_key="ключ-😀")
