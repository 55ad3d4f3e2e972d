"""Python functions as agent tools: schema inference at registration and every execution outcome."""

import asyncio
import gc
import sys
import threading
import types
import typing
import weakref

import pytest

from _orvane import Agent
from servers.chat import ModelScript, ToolCall, Turn
from support.child_process import FORBID_NEW_THREADS, start_child

TOOL_FAILED = "ERROR: Tool execution failed. Details: An error occurred while executing the tool: "
TOOL_RAISED = TOOL_FAILED + "The tool raised an exception: "
SECURITY_WALL_LINE = "[SECURITY WALL] The agent sent invalid parameters. Self-healing triggered!\n"


def security_wall(message: str) -> str:
    return (TOOL_FAILED + f"(PYDANTIC SECURITY WALL) Function parameters are invalid: {message}. "
            "Please correct the JSON data types to match the schema and try again.")


def offered_tools(chat_server, llm_config, *functions):
    """Registers `functions` on a new agent and returns the tool schemas the model is offered."""
    chat_server.default = ModelScript([Turn("ok")])
    agent = Agent("helper", "", llm_config)
    for function in functions:
        agent.register_tool(function)
    agent.run("Hi", "s")
    return chat_server.requests[-1].json()["tools"]


def parameters_of(chat_server, llm_config, function):
    [tool] = offered_tools(chat_server, llm_config, function)
    return tool["function"]["parameters"]


def call_tool(chat_server, llm_config, function, arguments):
    """Has the model call `function` once with the argument text; returns the stored tool result."""
    chat_server.default = ModelScript([Turn(tool_calls=[ToolCall(function.__name__, arguments)]), Turn("done")])
    agent = Agent("helper", "", llm_config)
    agent.register_tool(function)
    assert agent.run("go", "s") == "done"
    messages = chat_server.requests[-1].json()["messages"]
    assert messages[-1]["role"] == "tool"
    return messages[-1]["content"]


def test_registration_reads_name_docstring_and_signature(chat_server, llm_config):
    def add(a: int, b: int = 2):
        """Adds two numbers."""
        return a + b

    def bare(x, y=None):
        return x

    tools = offered_tools(chat_server, llm_config, add, bare)
    assert tools == [
        {"type": "function", "function": {
            "name": "add", "description": "Adds two numbers.",
            "parameters": {"properties": {"a": {"type": "integer"}, "b": {"type": "integer"}},
                           "required": ["a"], "type": "object"}}},
        {"type": "function", "function": {
            "name": "bare", "description": "No description provided.",
            "parameters": {"properties": {"x": {"type": "string"}, "y": {"type": "string"}},
                           "required": ["x"], "type": "object"}}},
    ]
    # Keys go out in ascending order.
    body = chat_server.requests[-1].text()
    assert '"parameters":{"properties":{"a":{"type":"integer"},"b":{"type":"integer"}},"required":["a"],' in body


def test_async_functions_get_the_schema_of_their_signature(chat_server, llm_config):
    async def lookup(city: str, days: int = 1):
        """Looks the weather up."""

    [tool] = offered_tools(chat_server, llm_config, lookup)
    assert tool["function"] == {
        "name": "lookup", "description": "Looks the weather up.",
        "parameters": {"properties": {"city": {"type": "string"}, "days": {"type": "integer"}},
                       "required": ["city"], "type": "object"}}


def test_docstring_is_kept_unchanged(chat_server, llm_config):
    def documented():
        """First line.

            Indented detail.
        """

    [tool] = offered_tools(chat_server, llm_config, documented)
    assert tool["function"]["description"] == documented.__doc__


@pytest.mark.parametrize("annotation, fragment", [
    (int, {"type": "integer"}),
    (float, {"type": "number"}),
    (bool, {"type": "boolean"}),
    (str, {"type": "string"}),
    (dict, {"type": "object"}),
    (list, {"type": "array"}),
    (list[int], {"type": "array", "items": {"type": "string"}}),
    (typing.List[int], {"type": "array", "items": {"type": "string"}}),
    (dict[str, int], {"type": "object"}),
    (typing.Optional[int], {"type": "integer"}),
    (typing.Optional[list[int]], {"type": "array", "items": {"type": "string"}}),
    (tuple[int, str], {"type": "string"}),
    (typing.Union[int, str], {"type": "string"}),
    (int | None, {"type": "string"}),  # types.UnionType has no __origin__ and no __name__
    ("int", {"type": "string"}),  # a string annotation names nothing
    (bytes, {"type": "string"}),
])
def test_annotation_mapping(chat_server, llm_config, annotation, fragment):
    def tool(value):
        pass

    tool.__annotations__ = {"value": annotation}
    assert parameters_of(chat_server, llm_config, tool)["properties"]["value"] == fragment


def test_self_is_left_out_and_variadic_parameters_are_required(chat_server, llm_config):
    class Helper:
        def method(self, count: int):
            return count

    def variadic(*args, **kwargs):
        pass

    tools = offered_tools(chat_server, llm_config, Helper().method, Helper.method, variadic)
    assert tools[0]["function"]["parameters"]["properties"] == {"count": {"type": "integer"}}
    by_name = {tool["function"]["name"]: tool["function"]["parameters"] for tool in tools}
    assert by_name["method"] == {"properties": {"count": {"type": "integer"}}, "required": ["count"], "type": "object"}
    assert by_name["variadic"] == {"properties": {"args": {"type": "string"}, "kwargs": {"type": "string"}},
                                   "required": ["args", "kwargs"], "type": "object"}
    assert len(tools) == 2  # the plain function replaced the bound method of the same name


def test_registering_the_same_name_replaces_the_tool(chat_server, llm_config):
    def lookup():
        """old"""

    first = lookup

    def lookup(key: str):  # noqa: F811
        """new"""

    tools = offered_tools(chat_server, llm_config, first, lookup)
    assert [tool["function"]["description"] for tool in tools] == ["new"]


@pytest.mark.parametrize("function, error", [
    (object(), AttributeError),  # no __name__
    (types.SimpleNamespace(__name__=3), TypeError),  # a name that is not text
    (min, ValueError),  # no retrievable signature
])
def test_registration_errors_propagate(llm_config, function, error):
    agent = Agent("helper", "", llm_config)
    with pytest.raises(error):
        agent.register_tool(function)


def raises_value_error(a: int):
    raise ValueError("bad value")


def body_type_error(a: int):
    return a + "text"


def any_keywords(**options):
    raise TypeError("refused inside the body")


def add(a: int, b: int = 2):
    return a + b


def returns_none():
    return None


def returns_dict():
    return {"a": 1, "b": [True, None]}


class Unprintable:
    def __str__(self):
        raise RuntimeError("no text")


def returns_unprintable():
    return Unprintable()


def returns_lone_surrogate():
    return "bad \udc80 text"


async def async_add(a: int, b: int = 2):
    await asyncio.sleep(0)
    return a + b


async def async_raises(a: int):
    await asyncio.sleep(0)
    raise ValueError(f"bad value {a}")


@pytest.mark.parametrize("function, arguments, expected", [
    (add, {"a": 2, "b": 3}, "5"),
    # `async def` tools are awaited and fail exactly like plain ones.
    (async_add, {"a": 2, "b": 3}, "5"),
    (async_add, {"b": 1}, security_wall("missing a required argument: 'a'")),
    (async_raises, {"a": 7}, TOOL_RAISED + "ValueError: bad value 7"),
    (add, {"a": 2}, "4"),
    (returns_none, {}, "None"),
    (returns_dict, {}, "{'a': 1, 'b': [True, None]}"),
    # Arguments that do not fit the signature are the model's to correct ...
    (add, {"a": 1, "c": 2}, security_wall("got an unexpected keyword argument 'c'")),
    (add, {"b": 1}, security_wall("missing a required argument: 'a'")),
    # ... while whatever the body raises, TypeError included, is the tool's own failure.
    (raises_value_error, {"a": 1}, TOOL_RAISED + "ValueError: bad value"),
    (body_type_error, {"a": 1}, TOOL_RAISED + "TypeError: unsupported operand type(s) for +: 'int' and 'str'"),
    (any_keywords, {"x": 1}, TOOL_RAISED + "TypeError: refused inside the body"),
    (add, "[1, 2]", TOOL_FAILED + "Dictionary conversion error: 'list' object cannot be converted to 'PyDict'"),
    (returns_unprintable, {}, TOOL_FAILED + "Could not convert output to string: RuntimeError: no text"),
    (returns_lone_surrogate, {}, TOOL_FAILED + "String extraction error: UnicodeEncodeError: 'utf-8' codec can't "
     "encode character '\\udc80' in position 4: surrogates not allowed"),
])
def test_tool_outcomes(chat_server, llm_config, capfd, function, arguments, expected):
    assert call_tool(chat_server, llm_config, function, arguments) == expected
    out = capfd.readouterr().out
    assert out.count(SECURITY_WALL_LINE) == (1 if "SECURITY WALL" in expected else 0)


def test_json_module_failures(chat_server, llm_config, monkeypatch):
    monkeypatch.setitem(sys.modules, "json", None)
    assert call_tool(chat_server, llm_config, add, {"a": 1}).startswith(
        TOOL_FAILED + "Could not load the JSON module: ModuleNotFoundError: import of json halted")
    monkeypatch.setitem(sys.modules, "json", types.ModuleType("json"))
    assert call_tool(chat_server, llm_config, add, {"a": 1}) == (
        TOOL_FAILED + "The 'loads' method was not found: AttributeError: module 'json' has no attribute 'loads'")


def test_tool_runs_off_the_calling_thread_and_may_run_its_own_agent_again(chat_server, llm_config):
    agent = Agent("helper", "", llm_config)
    seen = {}

    def reenter():
        seen["thread"] = threading.get_ident()
        try:
            agent.register_tool(len)
        except RuntimeError as error:
            seen["register"] = str(error)
        return agent.run("nested", "other")

    chat_server.default = ModelScript([Turn(tool_calls=[ToolCall("reenter")]), Turn("inner answer"), Turn("done")])
    agent.register_tool(reenter)
    assert agent.run("go", "s") == "done"
    assert seen["thread"] != threading.get_ident()
    assert seen["register"] == "Already borrowed"
    assert chat_server.requests[-1].json()["messages"][-1]["content"] == "inner answer"
    assert sorted(agent.get_active_sessions()) == ["other", "s"]


def test_function_reference_is_released_with_the_agent(chat_server, llm_config):
    def probe(n: int):
        return n

    chat_server.default = ModelScript([Turn(tool_calls=[ToolCall("probe", {"n": 1})]), Turn("done")])
    agent = Agent("helper", "", llm_config)
    agent.register_tool(probe)
    alive = weakref.ref(probe)
    del probe
    assert agent.run("go", "s") == "done"
    gc.collect()
    assert alive() is not None
    del agent
    gc.collect()
    assert alive() is None


def test_shared_borrow_during_registration_is_refused(llm_config):
    agent = Agent("helper", "", llm_config)
    seen = []

    class Sneaky:
        __name__ = "sneaky"

        def __call__(self):
            pass

        @property
        def __signature__(self):  # read by inspect.signature while register_tool holds the agent
            try:
                agent.get_active_sessions()
            except RuntimeError as error:
                seen.append(str(error))
            return None

    agent.register_tool(Sneaky())
    assert seen == ["Already mutably borrowed"]
    assert agent.get_active_sessions() == []


def test_tool_call_that_cannot_get_a_thread_fails_as_a_thread_panic(chat_server):
    chat_server.default = ModelScript([Turn("warm"), Turn(tool_calls=[ToolCall("probe")]), Turn("done")])
    child = start_child(FORBID_NEW_THREADS + f"""
import _orvane
agent = _orvane.Agent("a", "", _orvane.LLMConfig("m", base_url={chat_server.url_for("/v1/chat/completions")!r}))
agent.run("warm up", "w")  # the runtime's workers start here

def probe():
    return "ran"

agent.register_tool(probe)
forbid_new_threads()
print(agent.run("go", "s"))
""")
    out, err = child.communicate(timeout=60)
    assert child.returncode == 0, err
    assert out.decode().strip() == "done"
    result = chat_server.requests[-1].json()["messages"][-1]["content"]
    assert result.startswith(TOOL_FAILED + "Thread panic: task cancelled: "), result
