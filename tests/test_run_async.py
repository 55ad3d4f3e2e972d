"""Agent.run_async: the awaitable form of Agent.run, served on the engine's workers and handed to
the running event loop. Real chat servers on loopback; asyncio.run inside plain tests."""

from __future__ import annotations

import asyncio
import os
import selectors
import threading
import time

import pytest

from _orvane import Agent, AgentMemory, LLMConfig
from servers.chat import ModelScript, ToolCall, Turn, error_reply
from servers.held import HeldServer
from support.interrupted_runs import (CANCELLED_TOOL_ANSWER, EVENT_TIMEOUT_SECONDS, HeldTool, dripping_chat_server,
                                      roles, stored_history)

SYSTEM_PROMPT = "You are terse."
CONCURRENT_RUNS = 1000
# Native threads the engine may start on first use (workers, blocking pool), well below one per run.
THREAD_ALLOWANCE = 16
TICK_SECONDS = 0.001
# Ticks of the lag ticker that must fall while runs are pending: a loop held for the whole batch
# would give none.
TICKS_WHILE_PENDING = 3


def native_threads() -> int:
    """Threads of this process that Python did not start (the chat server's are Python threads)."""
    return len(os.listdir("/proc/self/task")) - threading.active_count()


def echo_turn(request) -> Turn:
    return Turn(f"echo {request.json()['messages'][-1]['content']}")


@pytest.mark.timeout(120)
def test_concurrent_runs_in_one_loop(chat_server, llm_config):
    chat_server.default = ModelScript([echo_turn], cycle=True)
    agent = Agent("helper", SYSTEM_PROMPT, llm_config)
    agent.run("warm up", "warm-up")  # the engine's threads exist from here on
    baseline = native_threads()

    async def main():
        loop_thread = threading.get_ident()
        fragments: dict[int, list[str]] = {n: [] for n in range(CONCURRENT_RUNS)}
        callback_threads = set()
        most_threads = 0

        def collect(number):
            def on_fragment(fragment):
                callback_threads.add(threading.get_ident())
                fragments[number].append(fragment)
            return on_fragment

        async def sample_threads():
            nonlocal most_threads
            while True:
                most_threads = max(most_threads, native_threads())
                await asyncio.sleep(0)

        lags: list[float] = []
        runs_started = runs_finished = ticks_while_pending = 0

        async def tick():
            nonlocal ticks_while_pending
            while True:
                before = time.perf_counter()
                await asyncio.sleep(TICK_SECONDS)
                lags.append(time.perf_counter() - before - TICK_SECONDS)
                ticks_while_pending += runs_started > runs_finished

        async def counted(run):
            nonlocal runs_finished
            result = await run
            runs_finished += 1
            return result

        def start(number):
            nonlocal runs_started
            runs_started += 1
            return counted(agent.run_async(f"question {number}", f"s{number}", collect(number)))

        sampler = asyncio.create_task(sample_threads())
        ticker = asyncio.create_task(tick())
        results = await asyncio.gather(*(start(n) for n in range(CONCURRENT_RUNS)))
        sampler.cancel()
        ticker.cancel()
        assert ticks_while_pending >= TICKS_WHILE_PENDING, f"the loop ticked {ticks_while_pending} times in the runs"
        lags.sort()
        print(f"loop lag over {len(lags)} ticks of {TICK_SECONDS * 1000:.0f} ms: "
              f"p50 {lags[len(lags) // 2] * 1000:.2f} ms, p99 {lags[int(len(lags) * 0.99)] * 1000:.2f} ms, most {lags[-1] * 1000:.2f} ms; "
              f"{ticks_while_pending} ticks while runs were pending")
        assert results == [f"echo question {n}" for n in range(CONCURRENT_RUNS)]
        assert all("".join(fragments[n]) == results[n] for n in range(CONCURRENT_RUNS))
        assert callback_threads == {loop_thread}
        return most_threads

    most_threads = asyncio.run(main())
    assert most_threads <= baseline + THREAD_ALLOWANCE
    for n in (0, CONCURRENT_RUNS // 2, CONCURRENT_RUNS - 1):
        sent = stored_history(agent, chat_server, f"s{n}")
        assert [(m["role"], m["content"]) for m in sent[1:]] == [
            ("user", f"question {n}"), ("assistant", f"echo question {n}"), ("user", "again")]
    assert len(agent.get_active_sessions()) == CONCURRENT_RUNS + 1


@pytest.mark.parametrize("arguments", [
    (1, "s"),
    ("Hi",),
    ("Hi", "s", None, -1),
    ("Hi", "s", None, None, "many"),
    ("Hi", "s", None, None, None, "extra"),
], ids=["input type", "missing session", "negative max_tokens", "max_steps type", "too many"])
def test_arguments_are_refused_as_run_refuses_them(llm_config, arguments):
    agent = Agent("helper", SYSTEM_PROMPT, llm_config)
    with pytest.raises(Exception) as blocking:
        agent.run(*arguments)

    async def main():
        with pytest.raises(Exception) as awaited:
            await agent.run_async(*arguments)
        return awaited

    awaited = asyncio.run(main())
    assert type(awaited.value) is type(blocking.value)
    assert str(awaited.value) == str(blocking.value).replace("Agent.run", "Agent.run_async")


def test_a_failing_run_raises_the_same_error(chat_server, llm_config):
    chat_server.default = error_reply(400, "the model refuses")
    agent = Agent("helper", SYSTEM_PROMPT, llm_config)
    with pytest.raises(RuntimeError) as blocking:
        agent.run("Hi", "s")

    async def main():
        return await agent.run_async("Hi", "s")

    with pytest.raises(RuntimeError) as awaited:
        asyncio.run(main())
    assert str(awaited.value) == str(blocking.value)


@pytest.mark.timeout(60)
def test_cancelling_mid_stream_aborts_the_request(chat_server, llm_config):
    memory = AgentMemory.in_memory()
    agent = Agent("helper", SYSTEM_PROMPT, llm_config, memory)
    # One byte every 10 ms: the first fragment comes soon, the rest of the turn takes seconds.
    drip = dripping_chat_server(0.01)
    with drip:
        slow = Agent("helper", SYSTEM_PROMPT, LLMConfig("m", api_key="k", base_url=drip.url), memory)

        async def main():
            first = asyncio.Event()
            run = asyncio.create_task(slow.run_async("Hi", "s", lambda fragment: first.set()))
            await first.wait()
            run.cancel()
            with pytest.raises(asyncio.CancelledError):
                await run

        asyncio.run(main())
        assert drip.closed.wait(EVENT_TIMEOUT_SECONDS), "the cancelled request's connection stayed open"
    assert roles(stored_history(agent, chat_server, "s")) == ["system", "user", "user"]


@pytest.mark.timeout(60)
def test_cancelling_while_a_tool_runs(chat_server, llm_config):
    tool = HeldTool()
    chat_server.default = ModelScript([Turn(tool_calls=[ToolCall("slow_lookup")])])
    agent = Agent("helper", SYSTEM_PROMPT, llm_config)
    agent.register_tool(tool.function)

    async def main():
        run = asyncio.create_task(agent.run_async("Look it up", "s"))
        await asyncio.get_running_loop().run_in_executor(None, tool.started.wait, EVENT_TIMEOUT_SECONDS)
        run.cancel()
        with pytest.raises(asyncio.CancelledError):
            await run

    try:
        asyncio.run(main())
    finally:
        tool.release.set()
    assert tool.finished.wait(EVENT_TIMEOUT_SECONDS)
    sent = stored_history(agent, chat_server, "s")
    assert roles(sent) == ["system", "user", "assistant", "tool", "user"]
    assert sent[3]["content"] == CANCELLED_TOOL_ANSWER


def test_run_async_needs_a_running_loop(llm_config):
    agent = Agent("helper", SYSTEM_PROMPT, llm_config)
    with pytest.raises(RuntimeError, match="no running event loop"):
        agent.run_async("Hi", "s")


@pytest.mark.parametrize("exception", [KeyboardInterrupt, SystemExit])
def test_stream_callback_raising_to_stop_ends_the_run(chat_server, llm_config, exception):
    chat_server.default = ModelScript([Turn(["one", " two", " three"])])
    agent = Agent("helper", SYSTEM_PROMPT, llm_config)
    seen = []

    def stop(fragment):
        seen.append(fragment)
        raise exception()

    async def main():
        await agent.run_async("Hi", "s", stop)

    with pytest.raises(exception):
        asyncio.run(main())
    assert seen == ["one"]
    chat_server.default = ModelScript([Turn("fine")])
    assert agent.run("again", "s") == "fine"


def test_other_stream_callback_failures_are_printed_and_the_run_goes_on(chat_server, llm_config, capsys):
    chat_server.default = ModelScript([Turn(["one", " two"])])
    agent = Agent("helper", SYSTEM_PROMPT, llm_config)
    seen = []

    def fail(fragment):
        seen.append(fragment)
        raise ValueError("callback broke")

    async def main():
        return await agent.run_async("Hi", "s", fail)

    assert asyncio.run(main()) == "one two"
    assert seen == ["one", " two"]
    assert capsys.readouterr().err.count("ValueError: callback broke") == 2


def watched_event_fds(selector: selectors.BaseSelector) -> int:
    """Event descriptors the loop over `selector` watches (its own wake-up is a socket)."""
    return sum(os.readlink(f"/proc/self/fd/{key.fd}") == "anon_inode:[eventfd]" for key in selector.get_map().values())


@pytest.mark.timeout(60)
def test_a_loop_watches_its_runs_only_while_they_are_pending(chat_server, llm_config):
    chat_server.default = ModelScript([Turn("done")], cycle=True)
    agent = Agent("helper", SYSTEM_PROMPT, llm_config)
    selector = selectors.DefaultSelector()
    with HeldServer() as silent:
        stalled = Agent("helper", SYSTEM_PROMPT, LLMConfig("m", api_key="k", base_url=silent.url))

        async def main():
            assert watched_event_fds(selector) == 0
            assert await agent.run_async("Hi", "s") == "done"
            assert watched_event_fds(selector) == 0
            run = asyncio.create_task(stalled.run_async("Hi", "s"))
            await asyncio.get_running_loop().run_in_executor(None, silent.received.wait, EVENT_TIMEOUT_SECONDS)
            assert watched_event_fds(selector) == 1
            run.cancel()  # as a closing loop cancels the tasks left
            with pytest.raises(asyncio.CancelledError):
                await run
            assert watched_event_fds(selector) == 0

        with asyncio.Runner(loop_factory=lambda: asyncio.SelectorEventLoop(selector)) as runner:
            runner.run(main())
        assert silent.closed.wait(EVENT_TIMEOUT_SECONDS), "the abandoned request's connection stayed open"
