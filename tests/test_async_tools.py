"""`async def` tools: awaited on the caller's event loop when the run is awaited with run_async, on a
private loop per call otherwise, failing exactly as plain functions do. Real chat server on loopback."""

from __future__ import annotations

import asyncio
import threading

import pytest

from _orvane import Agent
from servers.chat import ModelScript, ToolCall, Turn
from support.interrupted_runs import CANCELLED_TOOL_ANSWER, EVENT_TIMEOUT_SECONDS, roles, stored_history

TOOL_FAILED = "ERROR: Tool execution failed. Details: An error occurred while executing the tool: "
TOOL_RAISED = TOOL_FAILED + "The tool raised an exception: "
SECURITY_WALL = (TOOL_FAILED + "(PYDANTIC SECURITY WALL) Function parameters are invalid: {}. "
                 "Please correct the JSON data types to match the schema and try again.")


def run_blocking(agent, user_input, session):
    return agent.run(user_input, session)


def run_awaited(agent, user_input, session):
    async def main():
        return await agent.run_async(user_input, session)

    return asyncio.run(main())


RUNNERS = {"run": run_blocking, "run_async": run_awaited}


async def streamed_to_the_end(agent, user_input, session):
    stream = agent.stream_async(user_input, session)
    async for _ in stream:
        pass
    return stream.result


# The awaitable forms of a run: each lends the caller's loop to the run's async tools.
AWAITED = {"run_async": lambda agent, *a: agent.run_async(*a), "stream_async": streamed_to_the_end}


@pytest.mark.timeout(60)
@pytest.mark.parametrize("awaited", AWAITED.values(), ids=AWAITED.keys())
def test_async_tool_runs_on_the_callers_loop(chat_server, llm_config, awaited):
    chat_server.default = ModelScript([Turn(tool_calls=[ToolCall("open_gate", {"label": "north"})]), Turn("done")])
    agent = Agent("helper", "", llm_config)

    async def main():
        entered, gate = asyncio.Event(), asyncio.Event()
        seen = {}

        async def open_gate(label: str) -> str:
            """Waits until the caller opens the gate."""
            seen["thread"], seen["loop"] = threading.get_ident(), asyncio.get_running_loop()
            entered.set()
            await gate.wait()  # bound to the caller's loop: raises on any other
            return f"opened {label}"

        agent.register_tool(open_gate)
        bound = asyncio.create_task(gate.wait())  # binds the gate to this loop
        run = asyncio.create_task(awaited(agent, "go", "s"))
        # A tool elsewhere fails at the gate and ends the run instead of waiting.
        await asyncio.wait([run, asyncio.create_task(entered.wait())], return_when=asyncio.FIRST_COMPLETED)
        assert seen == {"thread": threading.get_ident(), "loop": asyncio.get_running_loop()}
        gate.set()
        assert await run == "done"
        await bound

    asyncio.run(main())
    assert chat_server.requests[-1].json()["messages"][-1]["content"] == "opened north"


@pytest.mark.timeout(120)
def test_concurrent_runs_await_their_tools_together_on_one_loop(chat_server, llm_config):
    runs = 50

    def turn(request):
        last = request.json()["messages"][-1]
        if last["role"] == "user":
            return Turn(tool_calls=[ToolCall("wait_for_all", {"number": int(last["content"])})])
        return Turn(f"got {last['content']}")

    chat_server.default = ModelScript([turn], cycle=True)
    agent = Agent("helper", "", llm_config)

    async def main():
        entered, everyone = [], asyncio.Event()

        async def wait_for_all(number: int) -> str:
            """Returns once every run's call has started."""
            entered.append(number)
            if len(entered) == runs:
                everyone.set()
            await everyone.wait()
            return f"tool {number}"

        agent.register_tool(wait_for_all)
        results = await asyncio.gather(*(agent.run_async(str(n), f"s{n}") for n in range(runs)))
        assert sorted(entered) == list(range(runs))
        return results

    assert asyncio.run(main()) == [f"got tool {n}" for n in range(runs)]


@pytest.mark.timeout(60)
@pytest.mark.parametrize("runner", RUNNERS)
def test_async_tool_delegates_to_another_agents_awaitable_run(chat_server, llm_config, runner):
    chat_server.default = ModelScript([Turn(tool_calls=[ToolCall("ask_expert", {"question": "why?"})]),
                                       Turn("because"), Turn("the expert says because")])
    expert = Agent("expert", "You know why.", llm_config)
    agent = Agent("helper", "", llm_config)
    seen = {}

    async def ask_expert(question: str) -> str:
        """Asks the expert agent."""
        seen["thread"] = threading.get_ident()
        return await expert.run_async(question, "expert-session")

    agent.register_tool(ask_expert)
    caller = {}

    def start():
        caller["thread"] = threading.get_ident()
        return RUNNERS[runner](agent, "go", "s")

    assert start() == "the expert says because"
    # run_async: on the loop's thread; run: on a private loop off the calling thread.
    assert (seen["thread"] == caller["thread"]) == (runner == "run_async")
    sent = chat_server.requests
    assert sent[1].json()["messages"][-1] == {"role": "user", "content": "why?"}
    assert sent[2].json()["messages"][-1]["content"] == "because"
    assert agent.get_active_sessions() == ["s"] and expert.get_active_sessions() == ["expert-session"]


class Unprintable:
    def __str__(self):
        raise RuntimeError("no text")


def add(a: int, b: int = 2):
    return a + b


async def add_async(a: int, b: int = 2):
    await asyncio.sleep(0)
    return a + b


def raises(a: int):
    raise ValueError(f"bad value {a}")


async def raises_async(a: int):
    await asyncio.sleep(0)
    raise ValueError(f"bad value {a}")


def body_type_error(a: int):
    return a + "text"


async def body_type_error_async(a: int):
    await asyncio.sleep(0)
    return a + "text"


def unprintable():
    return Unprintable()


async def unprintable_async():
    await asyncio.sleep(0)
    return Unprintable()


def lone_surrogate():
    return "bad \udc80 text"


async def lone_surrogate_async():
    await asyncio.sleep(0)
    return "bad \udc80 text"


@pytest.mark.parametrize("plain, awaitable, arguments, expected", [
    (add, add_async, {"a": 2, "b": 3}, "5"),
    (add, add_async, {"b": 1}, SECURITY_WALL.format("missing a required argument: 'a'")),
    (add, add_async, {"a": 1, "c": 2}, SECURITY_WALL.format("got an unexpected keyword argument 'c'")),
    (add, add_async, "[1, 2]", TOOL_FAILED + "Dictionary conversion error: 'list' object cannot be converted to 'PyDict'"),
    (raises, raises_async, {"a": 7}, TOOL_RAISED + "ValueError: bad value 7"),
    (body_type_error, body_type_error_async, {"a": 1},
     TOOL_RAISED + "TypeError: unsupported operand type(s) for +: 'int' and 'str'"),
    (unprintable, unprintable_async, {}, TOOL_FAILED + "Could not convert output to string: RuntimeError: no text"),
    (lone_surrogate, lone_surrogate_async, {}, TOOL_FAILED + "String extraction error: UnicodeEncodeError: 'utf-8' "
     "codec can't encode character '\\udc80' in position 4: surrogates not allowed"),
], ids=["result", "missing argument", "unexpected argument", "not an object", "raises", "body TypeError",
        "unprintable result", "unencodable result"])
def test_outcomes_are_those_of_plain_functions(chat_server, llm_config, plain, awaitable, arguments, expected):
    outcomes = {}
    for function in (plain, awaitable):
        for runner in RUNNERS:
            chat_server.default = ModelScript([Turn(tool_calls=[ToolCall(function.__name__, arguments)]), Turn("done")])
            agent = Agent("helper", "", llm_config)
            agent.register_tool(function)
            assert RUNNERS[runner](agent, "go", "s") == "done"
            messages = chat_server.requests[-1].json()["messages"]
            assert messages[-1]["role"] == "tool"
            outcomes[function.__name__, runner] = messages[-1]["content"]
    assert outcomes == {key: expected for key in outcomes}


@pytest.mark.timeout(60)
@pytest.mark.parametrize("awaited", AWAITED.values(), ids=AWAITED.keys())
def test_cancelling_the_run_cancels_the_awaited_tool(chat_server, llm_config, awaited):
    chat_server.default = ModelScript([Turn(tool_calls=[ToolCall("slow_lookup")])])
    agent = Agent("helper", "", llm_config)

    async def main():
        entered, saw_cancel = asyncio.Event(), asyncio.Event()

        async def slow_lookup() -> str:
            """Waits for an event nobody sets."""
            entered.set()
            try:
                await asyncio.Event().wait()
            except asyncio.CancelledError:
                saw_cancel.set()
                raise
            return "never"

        agent.register_tool(slow_lookup)
        run = asyncio.create_task(awaited(agent, "Look it up", "s"))
        await entered.wait()
        run.cancel()
        with pytest.raises(asyncio.CancelledError):
            await run
        await asyncio.wait_for(saw_cancel.wait(), EVENT_TIMEOUT_SECONDS)

    asyncio.run(main())
    sent = stored_history(agent, chat_server, "s")
    assert roles(sent) == ["user", "assistant", "tool", "user"]
    assert sent[2]["content"] == CANCELLED_TOOL_ANSWER
