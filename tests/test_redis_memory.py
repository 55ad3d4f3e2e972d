"""AgentMemory.redis: conversations in a real redis-server, shared across agents and processes."""
import json
import os
import socket
import subprocess
import sys
import threading
from pathlib import Path

import pytest

from _orvane import Agent, AgentMemory
from servers.chat import ModelScript, Turn

ROOT = Path(__file__).resolve().parents[1]


def closed_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


@pytest.mark.parametrize("url", ["rediss://127.0.0.1:6379/", "not a redis url", "http://127.0.0.1/"])
def test_refused_urls_raise_connection_error(url):
    with pytest.raises(ConnectionError) as raised:
        AgentMemory.redis(url)
    assert str(raised.value).startswith("Redis connection failed: ")


@pytest.mark.parametrize("ttl", [0, -1, 2**31, 2**64])
def test_ttl_outside_what_redis_accepts_raises_value_error(ttl):
    with pytest.raises(ValueError) as raised:
        AgentMemory.redis("redis://127.0.0.1:6379/", ttl_seconds=ttl)
    assert str(raised.value) == f"ttl_seconds must be between 1 and 2147483647, got {ttl}"


def test_largest_ttl_is_applied(redis_server, chat_server, llm_config):
    chat_server.default = ModelScript([Turn("kept")])
    memory = AgentMemory.redis(redis_server.url, ttl_seconds=2**31 - 1)
    assert Agent("a", "sys", llm_config, memory).run("hello", "longest") == "kept"
    with redis_server.client() as client:
        assert client.execute("TTL", "agent_session:longest") > 2**31 - 100


def test_session_listing_refused_by_the_server_names_the_scan(redis_server, llm_config):
    with redis_server.client() as client:
        client.execute("ACL", "SETUSER", "noscan", "on", ">secret", "~*", "&*", "+@all", "-scan")
    try:
        memory = AgentMemory.redis(f"redis://noscan:secret@127.0.0.1:{redis_server.port}/")
        with pytest.raises(RuntimeError) as raised:
            Agent("a", "sys", llm_config, memory).get_active_sessions()
        assert str(raised.value).startswith(
            "Could not read memory sessions: Failed to retrieve active sessions from Redis using SCAN: ")
        assert "NOPERM" in str(raised.value)
    finally:
        with redis_server.client() as client:
            client.execute("ACL", "DELUSER", "noscan")


def test_closed_port_fails_at_the_first_run_and_pruning_warns(llm_config, capfd):
    memory = AgentMemory.redis(f"redis://127.0.0.1:{closed_port()}/", ttl_seconds=30)
    agent = Agent("a", "sys", llm_config, memory)
    with pytest.raises(RuntimeError) as raised:
        agent.run("hi", "s")
    assert str(raised.value).startswith("System or memory layer error: Failed to establish multiplexed connection: ")
    assert "[Memory Warning] Failed to prune session 's': Failed to establish multiplexed connection: " in capfd.readouterr().err
    with pytest.raises(RuntimeError, match="^Could not read memory sessions: Failed to establish multiplexed connection: "):
        agent.get_active_sessions()


def test_sessions_live_in_redis_lists_with_expiry(redis_server, chat_server, llm_config):
    chat_server.default = ModelScript([Turn("first answer"), Turn("second answer")])
    memory = AgentMemory.redis(redis_server.url, ttl_seconds=60)
    first = Agent("a", "sys", llm_config, memory)
    second = Agent("b", "other", llm_config, memory)
    assert first.run("hello", "shared") == "first answer"
    assert second.run("again", "shared") == "second answer"
    with redis_server.client() as client:
        stored = [json.loads(item) for item in client.execute("LRANGE", "agent_session:shared", 0, -1)]
        ttl = client.execute("TTL", "agent_session:shared")
    assert [(m["role"], m["content"]) for m in stored] == [
        ("system", "sys"), ("user", "hello"), ("assistant", "first answer"), ("user", "again"), ("assistant", "second answer")]
    assert 0 < ttl <= 60
    assert "shared" in first.get_active_sessions()


def test_two_processes_continue_one_session(redis_server, chat_server, llm_config):
    chat_server.default = ModelScript([Turn("from the child"), Turn("from the parent")])
    child = f"""
import _orvane
memory = _orvane.AgentMemory.redis({redis_server.url!r})
config = _orvane.LLMConfig("m", base_url={chat_server.url_for("/v1/chat/completions")!r})
print(_orvane.Agent("child", "sys", config, memory).run("question one", "cross-process"))
"""
    env = dict(os.environ, PYTHONPATH=str(ROOT / "build" / "python"))
    result = subprocess.run([sys.executable, "-c", child], capture_output=True, text=True, env=env, timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "from the child"
    agent = Agent("parent", "sys", llm_config, AgentMemory.redis(redis_server.url))
    assert agent.run("question two", "cross-process") == "from the parent"
    sent = [(m["role"], m["content"]) for m in chat_server.requests[-1].json()["messages"]]
    assert sent == [("system", "sys"), ("user", "question one"), ("assistant", "from the child"), ("user", "question two")]


def test_server_restart_is_survived_by_the_next_operation(redis_server, chat_server, llm_config):
    chat_server.default = ModelScript([Turn("before"), Turn("after")])
    agent = Agent("a", "", llm_config, AgentMemory.redis(redis_server.url))
    assert agent.run("one", "restart") == "before"
    redis_server.stop()
    with pytest.raises(RuntimeError, match="^System or memory layer error: "):
        agent.run("lost", "restart")
    redis_server.start()
    assert agent.run("two", "restart") == "after"


@pytest.mark.parametrize("store", ["in process", "redis"])
def test_first_runs_started_together_store_one_system_message(redis_server, chat_server, llm_config, store):
    chat_server.default = ModelScript([Turn("answer")], cycle=True)
    for trial in range(3):
        session = f"together-{trial}"
        memory = AgentMemory.in_memory() if store == "in process" else AgentMemory.redis(redis_server.url)
        agent = Agent("a", "sys", llm_config, memory)
        start = threading.Barrier(8)

        def first_run():
            start.wait()
            agent.run("hello", session)

        runs = [threading.Thread(target=first_run) for _ in range(8)]
        for run in runs:
            run.start()
        for run in runs:
            run.join()
        agent.run("and now?", session)
        roles = [m["role"] for m in chat_server.requests[-1].json()["messages"]]
        assert roles.count("system") == 1 and roles[0] == "system", roles
        assert roles.count("user") == 9


@pytest.mark.parametrize(
    "session, over_stripped", [("agent_session:dbl", "dbl"), ("agent_session:agent_session:x", "agent_session:x")]
)
def test_active_sessions_strip_the_key_prefix_once(redis_server, llm_config, session, over_stripped):
    with redis_server.client() as client:
        client.execute("RPUSH", "agent_session:" + session, json.dumps({"role": "user", "content": "hi"}))
    listed = Agent("a", "", llm_config, AgentMemory.redis(redis_server.url)).get_active_sessions()
    assert session in listed
    assert over_stripped not in listed


def test_pruning_within_budget_keeps_a_leading_tool_message(redis_server, chat_server, llm_config):
    chat_server.default = ModelScript([Turn("answer")])
    leading = [{"role": "system", "content": "sys"}, {"role": "tool", "content": "r", "tool_call_id": "c1"}]
    with redis_server.client() as client:
        client.execute("RPUSH", "agent_session:leading-tool", *(json.dumps(m) for m in leading))
    agent = Agent("a", "sys", llm_config, AgentMemory.redis(redis_server.url))
    assert agent.run("q", "leading-tool") == "answer"
    with redis_server.client() as client:
        stored = [json.loads(item) for item in client.execute("LRANGE", "agent_session:leading-tool", 0, -1)]
    assert [m["role"] for m in stored] == ["system", "tool", "user", "assistant"]
