"""Agent.stream and Agent.stream_async: runs read as iterators of their fragments, with the final
text on the iterator once it ends. Real chat servers on loopback; asyncio.run inside plain tests."""

from __future__ import annotations

import asyncio
import dis
import os
import sys
import signal
import threading
import time

import pytest

from _orvane import Agent, AgentMemory, LLMConfig
from servers.chat import ModelScript, ToolCall, Turn, content, error_reply, sse_reply, stream_error
from servers.held import HeldServer
from support.interrupted_runs import EVENT_TIMEOUT_SECONDS, SSE_HEAD, dripping_chat_server, roles, stored_history

SYSTEM_PROMPT = "You are terse."
# Fragments a run holds for a consumer that is behind before it stops reading the reply.
CAPACITY = 64
# A reply of many more fragments than that.
LONG_REPLY = [f" {n:04d}" for n in range(CAPACITY * 15)]


def read_sync(agent, fragments, *args, **kwargs):
    """Appends every fragment to `fragments`; returns the result seen after the first one and the
    result at the end."""
    stream = agent.stream(*args, **kwargs)
    before_end = "unread"
    for fragment in stream:
        fragments.append(fragment)
        if before_end == "unread":
            before_end = stream.result
    return before_end, stream.result


def read_async(agent, fragments, *args, **kwargs):
    async def main():
        stream = agent.stream_async(*args, **kwargs)
        before_end = "unread"
        async for fragment in stream:
            fragments.append(fragment)
            if before_end == "unread":
                before_end = stream.result
        return before_end, stream.result

    return asyncio.run(main())


READERS = pytest.mark.parametrize("read", [read_sync, read_async], ids=["sync", "async"])


def lookup(topic: str) -> str:
    """Looks a topic up."""
    return f"all about {topic}"


def tool_script() -> ModelScript:
    return ModelScript([Turn(["Let me ", "look."], tool_calls=[ToolCall("lookup", {"topic": "owls"})]),
                        Turn(["Owls ", "héhé ", "🦉", *LONG_REPLY[:200]])], cycle=True)


@READERS
def test_fragments_and_result_are_what_run_gives(chat_server, llm_config, read):
    chat_server.default = tool_script()
    agent = Agent("helper", SYSTEM_PROMPT, llm_config)
    agent.register_tool(lookup)
    streamed_by_run = []
    answer = agent.run("Tell me about owls", "by run", streamed_by_run.append)

    fragments = []
    before_end, result = read(agent, fragments, "Tell me about owls", "streamed")
    assert fragments == streamed_by_run
    assert before_end is None
    assert result == answer
    # The same messages stored (tool call ids aside: the script numbers them by its turns).
    def messages(session):
        return [(m["role"], m.get("content")) for m in stored_history(agent, chat_server, session)]
    assert messages("streamed") == messages("by run")


@READERS
@pytest.mark.parametrize("reply", [
    error_reply(400, "the model refuses"),
    sse_reply([content("one", role="assistant"), content(" two"), stream_error("the stream broke")]),
], ids=["refused", "failed mid-stream"])
def test_a_failing_run_raises_runs_error_after_its_fragments(chat_server, llm_config, read, reply):
    chat_server.default = reply
    agent = Agent("helper", SYSTEM_PROMPT, llm_config)
    streamed_by_run = []
    with pytest.raises(RuntimeError) as by_run:
        agent.run("Hi", "s", streamed_by_run.append)

    fragments = []
    with pytest.raises(RuntimeError) as streamed:
        read(agent, fragments, "Hi", "s")
    assert str(streamed.value) == str(by_run.value)
    assert fragments == streamed_by_run


@pytest.mark.parametrize("method", ["stream", "stream_async"])
@pytest.mark.parametrize("args, kwargs", [
    ((1, "s"), {}),
    (("Hi",), {}),
    (("Hi", "s"), {"max_tokens": -1}),
    (("Hi", "s"), {"max_steps": "many"}),
    (("Hi", "s"), {"temperature": 1}),
], ids=["input type", "missing session", "negative max_tokens", "max_steps type", "unknown keyword"])
def test_arguments_are_refused_as_run_refuses_them(llm_config, method, args, kwargs):
    agent = Agent("helper", SYSTEM_PROMPT, llm_config)
    with pytest.raises(Exception) as by_run:
        agent.run(*args, **kwargs)

    async def main():
        with pytest.raises(Exception) as raised:
            getattr(agent, method)(*args, **kwargs)
        return raised

    refused = asyncio.run(main())
    assert type(refused.value) is type(by_run.value)
    assert str(refused.value) == str(by_run.value).replace("Agent.run", f"Agent.{method}")


def test_streams_take_no_callback_and_the_async_one_needs_a_running_loop(llm_config):
    agent = Agent("helper", SYSTEM_PROMPT, llm_config)
    with pytest.raises(TypeError, match="stream_callback"):
        agent.stream("Hi", "s", stream_callback=print)
    with pytest.raises(RuntimeError, match="no running event loop"):
        agent.stream_async("Hi", "s")


def leave_by_break(slow):
    for _ in slow.stream("Hi", "s"):
        break


def leave_by_close(slow):
    stream = slow.stream("Hi", "s")
    next(stream)
    stream.close()
    assert list(stream) == [] and stream.result is None


def leave_by_with(slow):
    with slow.stream("Hi", "s") as stream:
        next(stream)
    assert list(stream) == []


def leave_by_dropping(slow):
    stream = slow.stream("Hi", "s")
    next(stream)
    del stream


def leave_async_by_break(slow):
    async def main():
        async for _ in slow.stream_async("Hi", "s"):
            break

    asyncio.run(main())


def leave_async_by_aclose(slow):
    async def main():
        stream = slow.stream_async("Hi", "s")
        await anext(stream)
        await stream.aclose()
        assert [fragment async for fragment in stream] == [] and stream.result is None

    asyncio.run(main())


def leave_async_by_cancelling(slow):
    async def main():
        first = asyncio.Event()

        async def consume():
            async for _ in slow.stream_async("Hi", "s"):
                first.set()

        task = asyncio.create_task(consume())
        await first.wait()
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    asyncio.run(main())


@pytest.mark.timeout(60)
@pytest.mark.parametrize("leave", [leave_by_break, leave_by_close, leave_by_with, leave_by_dropping,
                                   leave_async_by_break, leave_async_by_aclose, leave_async_by_cancelling],
                         ids=lambda leave: leave.__name__.removeprefix("leave_"))
def test_leaving_early_aborts_the_request_and_keeps_no_partial_message(chat_server, llm_config, leave):
    memory = AgentMemory.in_memory()
    agent = Agent("helper", SYSTEM_PROMPT, llm_config, memory)
    # One byte every 10 ms: the first fragment comes soon, the rest of the turn takes seconds.
    with dripping_chat_server(0.01) as drip:
        leave(Agent("helper", SYSTEM_PROMPT, LLMConfig("m", api_key="k", base_url=drip.url), memory))
        assert drip.closed.wait(EVENT_TIMEOUT_SECONDS), "the abandoned request's connection stayed open"
    assert roles(stored_history(agent, chat_server, "s")) == ["system", "user", "user"]


def first_fragment(stream):
    return next(stream)


# The offset of first_fragment's call of next(): once the main thread's frame is there, a signal is
# handled inside next() (Python handlers run only between instructions), never before it.
NEXT_CALL = next(i.offset for i in dis.get_instructions(first_fragment) if i.opname == "CALL")


def interrupt_once_inside_next(main_thread: int) -> None:
    deadline = time.monotonic() + EVENT_TIMEOUT_SECONDS
    while time.monotonic() < deadline:
        frame = sys._current_frames().get(main_thread)
        if frame is not None and frame.f_code is first_fragment.__code__ and frame.f_lasti == NEXT_CALL:
            os.kill(os.getpid(), signal.SIGINT)
            return
        time.sleep(0.001)


@pytest.mark.timeout(60)
def test_ctrl_c_while_next_waits_aborts_the_run(chat_server, llm_config):
    memory = AgentMemory.in_memory()
    agent = Agent("helper", SYSTEM_PROMPT, llm_config, memory)
    with HeldServer(head=SSE_HEAD) as silent:
        slow = Agent("helper", SYSTEM_PROMPT, LLMConfig("m", api_key="k", base_url=silent.url), memory)
        # The signal comes once the request has arrived and the main thread waits inside next().
        main_thread = threading.get_ident()
        interrupter = threading.Thread(
            target=lambda: silent.received.wait(EVENT_TIMEOUT_SECONDS) and interrupt_once_inside_next(main_thread))
        interrupter.start()
        try:
            stream = slow.stream("Hi", "s")
            with pytest.raises(KeyboardInterrupt):
                first_fragment(stream)
        finally:
            interrupter.join()
        assert silent.closed.wait(EVENT_TIMEOUT_SECONDS), "the interrupted request's connection stayed open"
        assert list(stream) == [] and stream.result is None
    assert roles(stored_history(agent, chat_server, "s")) == ["system", "user", "user"]


def held_back(stream) -> bool:
    """Polls until the run waits for the consumer (it has no event to wait on)."""
    deadline = time.monotonic() + EVENT_TIMEOUT_SECONDS
    while not stream._held_back:
        if time.monotonic() > deadline:
            return False
        time.sleep(0.01)
    return True


@pytest.mark.timeout(60)
def test_a_consumer_that_is_behind_holds_the_run_back(chat_server, llm_config):
    chat_server.default = ModelScript([Turn(LONG_REPLY)])
    agent = Agent("helper", SYSTEM_PROMPT, llm_config)
    stream = agent.stream("Hi", "s")
    first = next(stream)
    assert held_back(stream), "the run read on while its consumer was behind"
    assert stream._buffered == CAPACITY
    assert [first, *stream] == LONG_REPLY
    assert stream.result == "".join(LONG_REPLY)


@pytest.mark.timeout(60)
def test_an_async_consumer_that_is_behind_holds_the_run_back(chat_server, llm_config):
    chat_server.default = ModelScript([Turn(LONG_REPLY)])
    agent = Agent("helper", SYSTEM_PROMPT, llm_config)

    async def main():
        stream = agent.stream_async("Hi", "s")
        first = await anext(stream)
        # The consumer pauses until the run waits for it, looking from a thread: the loop goes on.
        loop = asyncio.get_running_loop()
        assert await loop.run_in_executor(None, held_back, stream), "the run read on while its consumer was behind"
        assert stream._buffered == CAPACITY
        return [first, *[fragment async for fragment in stream]], stream.result

    fragments, result = asyncio.run(main())
    assert fragments == LONG_REPLY
    assert result == "".join(LONG_REPLY)
