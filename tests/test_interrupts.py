"""Ctrl-C and other signals reach Python while a call waits: the wait raises at once, the run is
abandoned (its HTTP connection closed, its tool tasks left to finish detached), the session keeps
only complete messages, and later calls work. Real servers on loopback throughout."""

from __future__ import annotations

import os
import signal
import threading
import time
from contextlib import contextmanager

import pytest

from _orvane import Agent, AgentMemory, LLMConfig, RagEngine, TaskManager
from servers.chat import ModelScript, ToolCall, Turn
from servers.held import HeldServer
from support.interrupted_runs import (CANCELLED_TOOL_ANSWER, EVENT_TIMEOUT_SECONDS, HeldTool, dripping_chat_server,
                                      roles, stored_history)
from support.resp import RespClient

# Generous for loaded machines; the measured latency is far below (waits look every 50 ms).
INTERRUPT_DEADLINE_SECONDS = 2.0
SYSTEM_PROMPT = "You are terse."


class Interrupted(Exception):
    """Raised by a custom signal handler."""


@contextmanager
def signal_when(ready: threading.Event | None, signal_number: int = signal.SIGINT, after: float = 0.0):
    """Sends `signal_number` to this process once `ready` is set (or `after` seconds have passed);
    yields the list that receives the sending time."""
    sent: list[float] = []

    def send():
        if ready is not None and not ready.wait(EVENT_TIMEOUT_SECONDS):
            return
        sent.append(time.monotonic())
        os.kill(os.getpid(), signal_number)

    timer = threading.Timer(after, send)
    timer.start()
    try:
        yield sent
    finally:
        timer.cancel()
        timer.join()


def assert_interrupted_quickly(call, ready: threading.Event | None, *, after: float = 0.0,
                               signal_number: int = signal.SIGINT, expected=KeyboardInterrupt) -> None:
    with signal_when(ready, signal_number, after) as sent:
        with pytest.raises(expected):
            call()
        caught = time.monotonic()
    assert sent, "the call ended before the signal was sent"
    assert caught - sent[0] < INTERRUPT_DEADLINE_SECONDS


@pytest.mark.timeout(60)
@pytest.mark.parametrize("signal_number, expected", [(signal.SIGINT, KeyboardInterrupt), (signal.SIGUSR1, Interrupted)])
def test_signal_while_the_model_streams_aborts_the_request(chat_server, llm_config, signal_number, expected):
    def raise_interrupted(*_):
        raise Interrupted()

    previous = signal.signal(signal.SIGUSR1, raise_interrupted)
    memory = AgentMemory.in_memory()
    agent = Agent("helper", SYSTEM_PROMPT, llm_config, memory)
    try:
        with dripping_chat_server() as drip:
            slow = Agent("helper", SYSTEM_PROMPT, LLMConfig("m", api_key="k", base_url=drip.url), memory)
            assert_interrupted_quickly(lambda: slow.run("Hi", "s", lambda fragment: None), drip.received,
                                       signal_number=signal_number, expected=expected)
            assert drip.closed.wait(EVENT_TIMEOUT_SECONDS), "the stalled request's connection stayed open"
    finally:
        signal.signal(signal.SIGUSR1, previous)
    # The stored session: system and user only (no partial assistant message); it goes on.
    assert roles(stored_history(agent, chat_server, "s")) == ["system", "user", "user"]


@pytest.mark.timeout(60)
def test_interrupt_while_a_tool_runs_leaves_it_detached(chat_server, llm_config):
    tool = HeldTool()
    chat_server.default = ModelScript([Turn(tool_calls=[ToolCall("slow_lookup")])])
    agent = Agent("helper", SYSTEM_PROMPT, llm_config)
    agent.register_tool(tool.function)
    try:
        assert_interrupted_quickly(lambda: agent.run("Look it up", "s"), tool.started)
    finally:
        tool.release.set()
    assert tool.finished.wait(EVENT_TIMEOUT_SECONDS)
    # The assistant turn that called the tool is stored and the tool's late result dropped; later
    # requests answer the call as cancelled, since chat services refuse an unanswered tool call.
    sent = stored_history(agent, chat_server, "s")
    assert roles(sent) == ["system", "user", "assistant", "tool", "user"]
    assert sent[3] == {"role": "tool", "tool_call_id": sent[2]["tool_calls"][0]["id"],
                       "content": CANCELLED_TOOL_ANSWER}


@pytest.mark.parametrize("exception", [KeyboardInterrupt, SystemExit])
def test_stream_callback_raising_to_stop_ends_the_run(chat_server, llm_config, exception):
    chat_server.default = ModelScript([Turn(["one", " two", " three"])])
    agent = Agent("helper", SYSTEM_PROMPT, llm_config)
    seen = []

    def stop(fragment):
        seen.append(fragment)
        raise exception()

    with pytest.raises(exception):
        agent.run("Hi", "s", stop)
    assert seen == ["one"]
    chat_server.default = ModelScript([Turn("fine")])
    assert agent.run("again", "s") == "fine"


@contextmanager
def stopped(redis_server):
    """redis-server frozen with SIGSTOP (sockets stay open, nothing answers) until the block ends."""
    pid = redis_server._process.pid
    os.kill(pid, signal.SIGSTOP)
    try:
        yield
    finally:
        os.kill(pid, signal.SIGCONT)


@pytest.mark.timeout(60)
def test_interrupt_while_redis_is_stalled(chat_server, llm_config, redis_server):
    session = "interrupt-redis"
    memory = AgentMemory.redis(redis_server.url)
    agent = Agent("helper", SYSTEM_PROMPT, llm_config, memory)
    chat_server.default = ModelScript([Turn("first")])
    assert agent.run("Hi", session) == "first"  # connects before the server freezes
    manager = TaskManager(redis_server.url)
    manager.add_autonomous_task("warm up", delay_in_seconds=3600)
    with stopped(redis_server):
        assert_interrupted_quickly(lambda: agent.run("Hi again", session), None, after=0.3)
        assert_interrupted_quickly(lambda: manager.add_tool_task("report", "{}", delay_in_seconds=3600), None, after=0.3)
    with RespClient("127.0.0.1", redis_server.port) as client:
        client.execute("PING")
    # The interrupted run stored nothing; the session goes on.
    assert roles(stored_history(agent, chat_server, session)) == ["system", "user", "assistant", "user"]


@pytest.mark.timeout(60)
@pytest.mark.parametrize("call", [
    lambda engine: engine.search("kb", "anything"),
    lambda engine: engine.load_document("kb", "Some text to embed.", "a.txt"),
], ids=["search", "load_document"])
def test_interrupt_while_the_embeddings_service_is_silent(call):
    with HeldServer() as silent:
        engine = RagEngine(base_url=silent.url, api_key="k")
        assert_interrupted_quickly(lambda: call(engine), silent.received)
        assert silent.closed.wait(EVENT_TIMEOUT_SECONDS), "the silent request's connection stayed open"
    # Nothing was stored, and the engine still answers.
    assert engine.get_collection_status("kb") == "Collection 'kb' is empty (0 chunks). There is currently no data in the database."
