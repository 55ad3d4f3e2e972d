"""JSON nested far too deep, by every route it can come in: a chat stream, tool-call arguments,
args_json, a stored history element and a stored task record. Each is refused as that input's
ordinary failure; each runs in a child interpreter, so a regression shows as a crash of one test."""
from __future__ import annotations

import json

import pytest

import _orvane
from servers.chat import ModelScript, ToolCall, Turn, content, done, finish, sse, sse_reply
from support.child import check_child
from support.resp import RespClient

DEPTH = 100_000
DEEP = "[" * DEPTH + "]" * DEPTH
TOO_DEEP = "JSON nested deeper than 128 levels"


def too_deep_at(byte: int) -> str:
    return f"parse error at byte {byte}: {TOO_DEEP}"


def result_of(output: str):
    """The JSON value the child printed after "=> " (the module's own lines may run into it)."""
    return json.JSONDecoder().raw_decode(output, output.index("=> ") + 3)[0]


def agent_run_code(config: _orvane.LLMConfig, base_url: str, memory: str = "_orvane.AgentMemory.in_memory()",
                   prelude: str = "") -> str:
    """A child that runs one question and prints the answer, or the error's type and text, as JSON."""
    return f"""
import json, _orvane
config = _orvane.LLMConfig("scripted-model", api_key="test-key", base_url={base_url!r})
agent = _orvane.Agent("deep", "sys", config, {memory})
{prelude}
try:
    print("=> " + json.dumps(["answer", agent.run("question", "deep-session")]))
except Exception as error:
    print("=> " + json.dumps([type(error).__name__, str(error)]))
"""


@pytest.mark.parametrize("line", [
    sse('{"error":' + DEEP + "}"),
    ('{"error":' + DEEP + "}\n").encode(),
], ids=["data line", "bare line"])
def test_a_deep_stream_line_is_skipped_and_the_turn_goes_on(chat_server, llm_config, line):
    chat_server.push(sse_reply([line, content("ok", role="assistant"), finish(), done()]))
    url = chat_server.url_for("/v1/chat/completions")
    assert result_of(check_child(agent_run_code(llm_config, url))) == ["answer", "ok"]


def test_deep_tool_arguments_come_back_to_the_model_as_an_error_text(chat_server, llm_config):
    arguments = '{"city":' + DEEP + "}"  # the 129th level opens at byte 136
    chat_server.default = ModelScript([Turn(tool_calls=[ToolCall("lookup", arguments)]),
                                       Turn("done")])
    url = chat_server.url_for("/v1/chat/completions")
    prelude = '''
def lookup(city: str) -> str:
    """Looks a city up."""
    return "found"
agent.register_tool(lookup)
'''
    assert result_of(check_child(agent_run_code(llm_config, url, prelude=prelude))) == ["answer", "done"]
    [tool_message] = [m for m in chat_server.requests[-1].json()["messages"] if m["role"] == "tool"]
    assert tool_message["content"] == ("ERROR: The JSON arguments you sent could not be parsed. Syntax error: "
                                       + too_deep_at(136) + ". Received arguments (the first 1000 characters): "
                                       + arguments[:1000] + ". Please fix the JSON format and try again.")


def test_deep_args_json_is_a_value_error_on_both_backends(redis_server):
    code = f"""
import json, _orvane
results = []
for manager in (_orvane.TaskManager(), _orvane.TaskManager({redis_server.url!r})):
    for depth in (128, 129, {DEPTH}):
        try:
            manager.add_tool_task("t", "[" * depth + "]" * depth, delay_in_seconds=3600)
            results.append("queued")
        except ValueError as error:
            results.append(str(error))
print("=> " + json.dumps(results))
"""
    refused = "Invalid JSON argument: " + too_deep_at(129)
    assert result_of(check_child(code)) == ["queued", refused, refused] * 2


def test_a_deep_stored_history_element_fails_the_read(redis_server, llm_config, chat_server):
    with RespClient("127.0.0.1", redis_server.port) as client:
        client.execute("DEL", "agent_session:deep-session")
        client.execute("RPUSH", "agent_session:deep-session", '{"role":"system","content":"sys"}',
                       '{"role":"assistant","content":null,"tool_calls":' + DEEP + "}")
    code = agent_run_code(llm_config, chat_server.url_for("/v1/chat/completions"),
                          memory=f"_orvane.AgentMemory.redis({redis_server.url!r})")
    kind, text = result_of(check_child(code))
    assert kind == "RuntimeError"
    assert text.startswith("System or memory layer error: ") and TOO_DEEP in text
    assert chat_server.requests == []


def test_a_deep_stored_task_record_is_dropped_and_the_daemon_goes_on(redis_server):
    url = redis_server.url.rstrip("/") + "/7"
    deep_record = ('{"id":"0d6f1c2e-5b4a-4c3d-9e8f-7a6b5c4d3e2f","action":{"type":"ExecuteTool","tool_name":"deep",'
                   '"args":' + DEEP + '},"execute_at":"2025-01-31T09:30:00Z","status":"Pending",'
                   '"created_at":"2025-01-31T09:30:00Z"}')
    with RespClient("127.0.0.1", redis_server.port) as client:
        client.execute("SELECT", 7)
        client.execute("FLUSHDB")
        client.execute("ZADD", "agent:task_queue", 0, deep_record)
    code = f"""
import json, threading, _orvane
manager = _orvane.TaskManager({url!r})
calls, arrived = [], threading.Event()
def callback(task_id, kind, name, args):
    calls.append(name)
    if name == "after":
        arrived.set()
manager.start_daemon(callback)
manager.add_tool_task("after", "{{}}", delay_in_seconds=0)
assert arrived.wait(60), "the daemon never handed out the task queued after the deep one"
print("=> " + json.dumps(calls))
"""
    assert result_of(check_child(code)) == ["after"]
    with RespClient("127.0.0.1", redis_server.port) as client:
        client.execute("SELECT", 7)
        for key in ("agent:task_queue", "agent:task_processing"):
            assert client.execute("ZSCORE", key, deep_record) is None
