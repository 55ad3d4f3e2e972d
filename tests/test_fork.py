"""fork: a child of a process that has used the module can use every class, including objects the
parent made, and the parent keeps working.

The parent runs each object once before forking, so its runtimes, the HTTP I/O thread and its
Redis connections exist when the child is made. The child's work must finish within
CHILD_SECONDS, so a child that hangs fails the test instead of hanging the suite."""
from __future__ import annotations

import itertools
import multiprocessing
import os
import pickle
import select
import signal
import threading

import pytest

from _orvane import Agent, AgentMemory, RagEngine, TaskManager
from servers.chat import ModelScript, Turn
from servers.embeddings import EmbeddingService
from servers.scripted_http import ScriptedServer

CHILD_SECONDS = 30.0
CALLBACK_SECONDS = 15.0
EMBEDDINGS_PATH = "/v1/embeddings"

pytestmark = [
    pytest.mark.timeout(180),
    # Forking the multi-threaded test process is the very case under test.
    pytest.mark.filterwarnings("ignore:This process .* is multi-threaded:DeprecationWarning"),
]

_databases = itertools.count(11)


def fork_with_multiprocessing(work):
    """work() in a child made by multiprocessing's fork start method: ("ok", value) or ("error", text)."""
    context = multiprocessing.get_context("fork")
    receiver, sender = context.Pipe(duplex=False)

    def child():
        try:
            sender.send(("ok", work()))
        except BaseException as error:  # noqa: BLE001 - the parent reports whatever happened
            sender.send(("error", repr(error)))

    process = context.Process(target=child)
    process.start()
    sender.close()
    try:
        if not receiver.poll(CHILD_SECONDS):
            pytest.fail(f"the forked child did not finish within {CHILD_SECONDS} s")
        return receiver.recv()
    finally:
        process.join(CHILD_SECONDS)
        if process.is_alive():
            process.kill()
            process.join()


def fork_with_os_fork(work):
    """work() in a child made by os.fork: ("ok", value) or ("error", text)."""
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read_end)
        try:
            try:
                outcome = ("ok", work())
            except BaseException as error:  # noqa: BLE001
                outcome = ("error", repr(error))
            os.write(write_end, pickle.dumps(outcome))
        finally:
            os._exit(0)
    os.close(write_end)
    try:
        received = b""
        while True:
            ready, _, _ = select.select([read_end], [], [], CHILD_SECONDS)
            if not ready:
                pytest.fail(f"the forked child did not finish within {CHILD_SECONDS} s")
            piece = os.read(read_end, 65536)
            if not piece:
                break
            received += piece
        return pickle.loads(received)
    finally:
        os.close(read_end)
        if os.waitpid(pid, os.WNOHANG) == (0, 0):
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)


FORKS = [fork_with_multiprocessing, fork_with_os_fork]


def in_child(fork, work):
    status, value = fork(work)
    assert status == "ok", value
    return value


@pytest.fixture
def answering_chat(chat_server):
    chat_server.default = ModelScript([Turn("answered")], cycle=True)
    return chat_server


@pytest.mark.parametrize("fork", FORKS)
@pytest.mark.parametrize("memory_kind", ["in_memory", "redis"])
def test_agent_runs_in_the_child_and_the_parent_goes_on(fork, memory_kind, answering_chat, llm_config,
                                                        redis_server):
    session = f"fork-{memory_kind}-{fork.__name__}"
    if memory_kind == "redis":
        memory = AgentMemory.redis(f"{redis_server.url.rstrip('/')}/{next(_databases)}")
    else:
        memory = AgentMemory.in_memory()
    agent = Agent("a", "sys", llm_config, memory)
    assert agent.run("before the fork", session) == "answered"

    def child_run():
        return agent.run("in the child", session), agent.get_active_sessions()

    answer, sessions = in_child(fork, child_run)
    assert answer == "answered"
    assert session in sessions
    assert agent.run("after the fork", session) == "answered"
    # Parent and child each stored their own turn after the shared first one (the in-process
    # history is the parent's copy, the Redis one is shared).
    requests = [request.json() for request in answering_chat.requests]
    assert [request["messages"][-1]["content"] for request in requests] == [
        "before the fork", "in the child", "after the fork"]
    assert len(requests[-1]["messages"]) - len(requests[0]["messages"]) == (4 if memory_kind == "redis" else 2)


@pytest.mark.parametrize("store", ["in_process", "redis"])
def test_rag_engine_searches_in_the_child(store, redis_server):
    store_url = redis_server.url if store == "redis" else None
    with ScriptedServer(default=EmbeddingService()) as embeddings:
        engine = RagEngine(api_key="k", base_url=embeddings.url_for(EMBEDDINGS_PATH), redis_vectorstore_url=store_url)
        engine.drop_collection("docs")
        engine.load_document("docs", "The lighthouse guides ships at night.", "light.txt")
        before = engine.search("docs", "lighthouse", 1)
        assert len(before) == 1
        found = in_child(fork_with_multiprocessing, lambda: engine.search("docs", "lighthouse", 1))
        assert found == before
        assert engine.search("docs", "lighthouse", 1) == before


@pytest.mark.parametrize("backend", ["in_process", "redis"])
def test_task_manager_takes_tasks_in_the_child(backend, redis_server):
    """An in-process queue is the child's own copy, so a daemon the child starts delivers there; a
    Redis queue is shared, so the parent's daemon delivers what the child added."""
    url = f"{redis_server.url.rstrip('/')}/{next(_databases)}" if backend == "redis" else None
    manager = TaskManager(url)
    names = []
    delivered = threading.Condition()

    def record(_task_id, _kind, name, _args):
        with delivered:
            names.append(name)
            delivered.notify_all()

    def wait_for(name):
        with delivered:
            assert delivered.wait_for(lambda: name in names, CALLBACK_SECONDS), f"{name!r} was never delivered"

    manager.start_daemon(record)
    manager.add_tool_task("warm_up", "{}", delay_in_seconds=0)
    wait_for("warm_up")

    def child_adds():
        manager.add_tool_task("from_child", '{"n":1}', delay_in_seconds=0)
        if backend == "in_process":
            manager.start_daemon(record)
            wait_for("from_child")
        return list(names)

    child_names = in_child(fork_with_multiprocessing, child_adds)
    if backend == "in_process":
        assert child_names == ["warm_up", "from_child"]
    else:
        wait_for("from_child")
    manager.add_tool_task("after", "{}", delay_in_seconds=0)
    wait_for("after")
    assert names.count("from_child") == (1 if backend == "redis" else 0)
