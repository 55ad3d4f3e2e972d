"""Blocking calls compose: agents delegate to agents through Python tools, to any depth and many
at once, and the scheduler's callback carries out autonomous goals with an agent, a RagEngine and
the TaskManager itself. Real chat and embeddings servers on loopback."""

from __future__ import annotations

import os
import threading

import pytest

from _orvane import Agent, RagEngine, TaskManager
from servers.chat import ModelScript, ToolCall, Turn
from servers.embeddings import EmbeddingService
from servers.scripted_http import ScriptedServer

EVENT_TIMEOUT_SECONDS = 30.0
CONCURRENT_RUNS = 20
THREAD_CEILING = 150


def delegating_model(request) -> Turn:
    """Agents whose system prompt is "leaf" answer; the others delegate the question, then quote
    the specialist's answer prefixed with their own name."""
    messages = request.json()["messages"]
    name, last = messages[0]["content"], messages[-1]
    if last["role"] == "tool":
        return Turn(f"{name}: {last['content']}")
    if name == "leaf":
        return Turn(f"leaf answer to {last['content']}")
    return Turn(tool_calls=[ToolCall("delegate", {"question": last["content"]})])


def delegating_to(specialist: Agent, observe=lambda: None):
    def delegate(question: str) -> str:
        """Asks the specialist."""
        observe()
        return specialist.run(question, f"asked {question}")

    return delegate


def agent_named(name: str, llm_config, specialist: Agent | None = None, observe=lambda: None) -> Agent:
    agent = Agent(name, name, llm_config)
    if specialist is not None:
        agent.register_tool(delegating_to(specialist, observe))
    return agent


def thread_count() -> int:
    return len(os.listdir("/proc/self/task"))


@pytest.mark.timeout(60)
def test_an_agent_calling_an_agent_calling_an_agent(chat_server, llm_config):
    chat_server.default = ModelScript([delegating_model], cycle=True)
    leaf = agent_named("leaf", llm_config)
    middle = agent_named("middle", llm_config, leaf)
    top = agent_named("top", llm_config, middle)
    fragments = []
    assert top.run("why?", "s", fragments.append) == "top: middle: leaf answer to why?"
    assert "".join(fragments) == "top: middle: leaf answer to why?"
    assert leaf.get_active_sessions() == ["asked why?"] and middle.get_active_sessions() == ["asked why?"]
    assert len(chat_server.requests) == 5


@pytest.mark.timeout(120)
def test_concurrent_runs_that_each_delegate(chat_server, llm_config):
    chat_server.default = ModelScript([delegating_model], cycle=True)
    # Every outer tool waits until all of them are blocked in a tool at once, so the pool must
    # grow past that many waiting threads.
    all_in_tools = threading.Barrier(CONCURRENT_RUNS, timeout=EVENT_TIMEOUT_SECONDS)
    counts = []

    def observe():
        all_in_tools.wait()
        counts.append(thread_count())

    manager = agent_named("manager", llm_config, agent_named("leaf", llm_config), observe)
    results = {}

    def ask(number: int):
        results[number] = manager.run(f"q{number}", f"s{number}")

    callers = [threading.Thread(target=ask, args=(number,)) for number in range(CONCURRENT_RUNS)]
    for caller in callers:
        caller.start()
    for caller in callers:
        caller.join(EVENT_TIMEOUT_SECONDS * 2)
    assert results == {number: f"manager: leaf answer to q{number}" for number in range(CONCURRENT_RUNS)}
    assert len(counts) == CONCURRENT_RUNS and max(counts) < THREAD_CEILING


def use_every_blocking_call(agent: Agent, engine: RagEngine, manager: TaskManager, prompt: str) -> dict:
    """Agent.run, the four RagEngine methods and a TaskManager add, from whatever thread calls it."""
    answer = agent.run(prompt, "goal")
    engine.load_document("notes", answer, "goal.txt")
    outcome = {"answer": answer, "found": engine.search("notes", prompt, 1),
               "status": engine.get_collection_status("notes")}
    engine.drop_collection("notes")
    manager.add_tool_task("follow_up", '{"goal": "done"}', delay_in_seconds=0)
    return outcome


@pytest.fixture
def embeddings_url():
    with ScriptedServer(default=EmbeddingService()) as embeddings:
        yield embeddings.url_for("/v1/embeddings")


@pytest.mark.timeout(60)
@pytest.mark.parametrize("caller", ["daemon callback", "python tool"])
def test_every_blocking_call_works_inside_callbacks_and_tools(chat_server, llm_config, embeddings_url, caller):
    chat_server.default = ModelScript([delegating_model], cycle=True)
    leaf = agent_named("leaf", llm_config)
    engine = RagEngine(base_url=embeddings_url, api_key="k")
    manager = TaskManager()
    outcomes, follow_ups, done = [], [], threading.Event()

    def on_due_task(task_id: str, kind: str, prompt: str, details: str) -> None:
        try:
            if kind == "autonomous_goal":
                outcomes.append(use_every_blocking_call(leaf, engine, manager, prompt))
            else:
                follow_ups.append((prompt, details))
                done.set()
        except BaseException as error:  # a failure must not leave the test waiting
            outcomes.append(repr(error))
            done.set()

    manager.start_daemon(on_due_task)
    if caller == "daemon callback":
        manager.add_autonomous_task("summarise the week", delay_in_seconds=0)
    else:
        def delegate(question: str) -> str:
            """Does everything."""
            outcomes.append(use_every_blocking_call(leaf, engine, manager, question))
            return "ok"

        boss = Agent("boss", "boss", llm_config)
        boss.register_tool(delegate)
        assert boss.run("summarise the week", "s") == "boss: ok"
    assert done.wait(EVENT_TIMEOUT_SECONDS)
    assert outcomes == [{"answer": "leaf answer to summarise the week",
                         "found": ["leaf answer to summarise the week"],
                         "status": "Collection 'notes' is active. It contains a total of 1 chunks."}]
    assert follow_ups == [("follow_up", '{"goal":"done"}')]
