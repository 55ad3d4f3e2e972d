"""Agent, LLMConfig and AgentMemory against a scripted chat service over loopback."""

import threading
import weakref

import pytest

import _orvane
from _orvane import Agent, AgentMemory
from servers.chat import ModelScript, Turn, sse_reply, turn_events
from servers.scripted_http import Write

SYSTEM_PROMPT = "You are terse."
STEP_LIMIT_ZERO = "Unexpected internal system error: Agent reached the step limit (max_steps=0)."


def sent_messages(request):
    return [(m["role"], m.get("content")) for m in request.json()["messages"]]


def gated_reply(gate: threading.Event, text: str):
    """A streamed text turn whose bytes are held back until `gate` is set."""
    return sse_reply([Write(b"".join(turn_events(Turn(text))), wait=gate)])


def test_run_streams_fragments_on_the_calling_thread(chat_server, llm_config):
    chat_server.default = ModelScript([Turn(["Hel", "lo", " there"])])
    agent = Agent("helper", SYSTEM_PROMPT, llm_config)
    fragments, threads = [], []

    def on_fragment(text):
        fragments.append(text)
        threads.append(threading.get_ident())

    assert agent.run("Hi", "s1", on_fragment) == "Hello there"
    assert fragments == ["Hel", "lo", " there"]
    assert set(threads) == {threading.get_ident()}
    [request] = chat_server.requests
    assert request.headers["Authorization"] == "Bearer test-key"
    assert sent_messages(request) == [("system", SYSTEM_PROMPT), ("user", "Hi")]
    assert "max_tokens" not in request.json()


def test_callback_that_is_not_callable_is_reported_per_fragment(chat_server, llm_config, capsys):
    chat_server.default = ModelScript([Turn(["a", "b", "c"])])
    agent = Agent("helper", SYSTEM_PROMPT, llm_config)
    assert agent.run("Hi", "s", stream_callback=42) == "abc"
    assert capsys.readouterr().err.count("TypeError: 'int' object is not callable") == 3


def test_callback_raising_on_every_fragment_does_not_change_the_result(chat_server, llm_config, capsys):
    chat_server.default = ModelScript([Turn(["one", " two"])])
    agent = Agent("helper", SYSTEM_PROMPT, llm_config)
    seen = []

    def explode(text):
        seen.append(text)
        raise ValueError(f"boom {text}")

    assert agent.run("Hi", "s", explode) == "one two"
    assert seen == ["one", " two"]
    alive = weakref.ref(explode)
    del explode
    assert alive() is None  # the run kept no reference to its callback
    err = capsys.readouterr().err
    assert "ValueError: boom one" in err and "ValueError: boom  two" in err


def test_nested_run_inside_the_callback_runs_on_the_calling_thread(chat_server, llm_config):
    chat_server.default = ModelScript([Turn(["x", "y"])], cycle=True)
    outer, inner = Agent("outer", SYSTEM_PROMPT, llm_config), Agent("inner", SYSTEM_PROMPT, llm_config)
    answers, threads = [], []

    def nested(text):
        threads.append(threading.get_ident())
        answers.append(inner.run(f"nested {text}", "s"))

    assert outer.run("Hi", "s", nested) == "xy"
    assert answers == ["xy", "xy"]
    assert set(threads) == {threading.get_ident()}
    assert len(chat_server.requests) == 3
    assert inner.get_active_sessions() == ["s"]


@pytest.mark.timeout(60)
def test_two_runs_proceed_together_while_other_python_code_runs(chat_server, llm_config):
    gate = threading.Event()
    chat_server.push(gated_reply(gate, "first"), gated_reply(gate, "second"))
    agent = Agent("helper", SYSTEM_PROMPT, llm_config)
    results = {}

    def run(session):
        results[session] = agent.run("Hi", session)

    workers = [threading.Thread(target=run, args=(name,)) for name in ("a", "b")]
    for worker in workers:
        worker.start()
    # Both requests are in flight at once, and this thread keeps running Python meanwhile.
    chat_server.wait_for_requests(2, timeout=30)
    busy_work = sum(i * i for i in range(100_000))
    assert not results
    gate.set()
    for worker in workers:
        worker.join(30)
    assert sorted(results.values()) == ["first", "second"]
    assert busy_work > 0
    assert sorted(agent.get_active_sessions()) == ["a", "b"]


@pytest.mark.timeout(60)
def test_register_tool_during_a_run_is_refused(chat_server, llm_config):
    gate = threading.Event()
    chat_server.push(gated_reply(gate, "done"))
    agent = Agent("helper", SYSTEM_PROMPT, llm_config)
    outcome = []
    worker = threading.Thread(target=lambda: outcome.append(agent.run("Hi", "s")))
    worker.start()
    try:
        chat_server.wait_for_requests(1, timeout=30)
        with pytest.raises(RuntimeError) as raised:
            agent.register_tool(len)
        assert str(raised.value) == "Already borrowed"
        assert agent.get_active_sessions() == ["s"]  # shared borrows do not conflict
    finally:
        gate.set()
        worker.join(30)
    assert outcome == ["done"]
    agent.register_tool(len)  # free again once the run has ended


def test_max_steps_zero_fails_after_storing_the_request(chat_server, llm_config):
    chat_server.default = ModelScript([Turn("fine")])
    agent = Agent("helper", SYSTEM_PROMPT, llm_config)
    assert agent.get_active_sessions() == []
    with pytest.raises(RuntimeError) as raised:
        agent.run("first", "s", max_steps=0)
    assert str(raised.value) == STEP_LIMIT_ZERO
    assert chat_server.requests == []
    assert agent.get_active_sessions() == ["s"]
    assert agent.run("second", "s") == "fine"
    assert sent_messages(chat_server.requests[0]) == [
        ("system", SYSTEM_PROMPT), ("user", "first"), ("user", "second")]


def test_max_tokens_zero_prunes_to_the_system_message(chat_server, llm_config):
    chat_server.default = ModelScript([Turn("one"), Turn("two"), Turn("three")])
    agent = Agent("helper", SYSTEM_PROMPT, llm_config)
    assert agent.run("first", "s", max_tokens=0) == "one"
    assert agent.run("second", "s") == "two"
    assert agent.run("third", "s", max_tokens=None) == "three"
    assert sent_messages(chat_server.requests[1]) == [("system", SYSTEM_PROMPT), ("user", "second")]
    assert sent_messages(chat_server.requests[2]) == [
        ("system", SYSTEM_PROMPT), ("user", "second"), ("assistant", "two"), ("user", "third")]


def test_failed_run_with_max_steps_zero_is_still_pruned(chat_server, llm_config):
    chat_server.default = ModelScript([Turn("fine")])
    agent = Agent("helper", SYSTEM_PROMPT, llm_config)
    with pytest.raises(RuntimeError):
        agent.run("first", "s", max_steps=0, max_tokens=0)
    assert agent.run("second", "s") == "fine"
    assert sent_messages(chat_server.requests[0]) == [("system", SYSTEM_PROMPT), ("user", "second")]


def test_memory_sharing_between_agents(chat_server, llm_config):
    chat_server.default = ModelScript([Turn("r1"), Turn("r2"), Turn("r3")])
    shared = AgentMemory.in_memory()
    first, second = Agent("a", SYSTEM_PROMPT, llm_config, shared), Agent("b", "Other prompt", llm_config, memory=shared)
    loner = Agent("c", SYSTEM_PROMPT, llm_config)
    first.run("hello", "s")
    second.run("again", "s")
    loner.run("alone", "s")
    assert sent_messages(chat_server.requests[1]) == [
        ("system", SYSTEM_PROMPT), ("user", "hello"), ("assistant", "r1"), ("user", "again")]
    assert sent_messages(chat_server.requests[2]) == [("system", SYSTEM_PROMPT), ("user", "alone")]
    assert first.get_active_sessions() == second.get_active_sessions() == ["s"]
    assert Agent("d", SYSTEM_PROMPT, llm_config).get_active_sessions() == []


def test_rejection_naming_an_exhausted_quota_is_not_healed(chat_server, llm_config, capfd):
    from servers.chat import error_reply

    # A malformed-call rejection would be healed; the quota marker makes it final.
    chat_server.default = error_reply(400, "insufficient_quota", code="tool_use_failed")
    agent = Agent("helper", SYSTEM_PROMPT, llm_config)
    with pytest.raises(RuntimeError) as raised:
        agent.run("Hi", "s")
    assert "insufficient_quota" in str(raised.value)
    assert len(chat_server.requests) == 1
    assert "[API GUARDRAIL]" not in capfd.readouterr().out


def test_model_service_failure_is_a_runtime_error(chat_server, llm_config):
    from servers.chat import error_reply

    chat_server.default = error_reply(401, "unauthorized: bad key")
    agent = Agent("helper", SYSTEM_PROMPT, llm_config)
    with pytest.raises(RuntimeError) as raised:
        agent.run("Hi", "s")
    text = str(raised.value)
    assert text.startswith("Unexpected internal system error: ") and "401" in text
    assert agent.get_active_sessions() == ["s"]


@pytest.mark.parametrize("message", [
    "context_length_exceeded: the prompt has 9000 tokens",
    "The request would exceed_context_size of this model",
    "This model's maximum context length is 8192 tokens",
    "Too many tokens in the request",
    "Please reduce the length of the messages",
    "model_not_found: gpt-9",
    "The model `gpt-9` does not exist",
    "Invalid model name passed in model=gpt-9",
])
def test_rejections_no_correction_can_fix_fail_at_once(chat_server, llm_config, capfd, message):
    from servers.chat import compact, error_object, error_reply

    chat_server.default = error_reply(400, message)
    with pytest.raises(RuntimeError) as raised:
        Agent("a", SYSTEM_PROMPT, llm_config).run("Hi", "s")
    assert str(raised.value) == (
        "Unexpected internal system error: API Error [400 Bad Request]: " + compact(error_object(message)))
    assert len(chat_server.requests) == 1
    assert "[API GUARDRAIL]" not in capfd.readouterr().out


def test_healed_rejection_is_shown_to_the_model_lower_cased_across_unicode(chat_server, llm_config):
    from servers.chat import error_reply

    chat_server.push(error_reply(400, "Tool call ǄԱＡΆ failed", code="tool_use_failed"))
    chat_server.default = ModelScript([Turn("fixed")])
    assert Agent("a", SYSTEM_PROMPT, llm_config).run("Hi", "s") == "fixed"
    warning = sent_messages(chat_server.requests[1])[-1]
    assert warning[0] == "user" and "tool call ǆաａά failed" in warning[1]
    assert "ǄԱＡΆ" not in warning[1]
