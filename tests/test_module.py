"""The _orvane module frame: published names, text signatures, exceptions, argument checks, import."""

import inspect
import os
import subprocess
import sys
import textwrap

import pytest

import _orvane
from _orvane import Agent, AgentMemory, LLMConfig

BUILD_DIR = os.path.dirname(os.path.abspath(_orvane.__file__))


def run_python(code: str, **options) -> str:
    """Runs `code` in a fresh interpreter importing from the build directory; returns stdout."""
    env = dict(os.environ, PYTHONPATH=BUILD_DIR, **options.pop("env", {}))
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=env, capture_output=True,
                          text=True, timeout=60, **options)
    assert done.returncode == 0, done.stderr
    return done.stdout


def test_module_publishes_the_classes_in_order():
    assert _orvane.__all__ == ["Agent", "LLMConfig", "AgentMemory", "RagEngine", "TaskManager"]
    for name in _orvane.__all__:
        cls = getattr(_orvane, name)
        assert isinstance(cls, type) and cls.__module__ == "_orvane" and cls.__name__ == name
        assert not cls.__doc__
    assert _orvane.__doc__ == ""


def make_agent():
    return Agent("a", "prompt", LLMConfig("m", base_url="http://127.0.0.1:9/v1"))


@pytest.mark.parametrize("target, expected", [
    (lambda: LLMConfig, "(model, api_key=None, provider=None, base_url=None)"),
    (lambda: Agent, "(name, system_prompt, config, memory=None)"),
    (lambda: AgentMemory.in_memory, "()"),
    (lambda: Agent.run, "(self, /, user_input, session_id, stream_callback=None, max_tokens=None, max_steps=None)"),
    (lambda: make_agent().run, "(user_input, session_id, stream_callback=None, max_tokens=None, max_steps=None)"),
    (lambda: make_agent().get_active_sessions, "()"),
    (lambda: make_agent().register_tool, "(func)"),
])
def test_text_signatures(target, expected):
    assert str(inspect.signature(target())) == expected


def test_agent_memory_has_no_constructor_and_no_signature():
    with pytest.raises(TypeError) as raised:
        AgentMemory()
    assert str(raised.value) == "No constructor defined"
    assert AgentMemory.__text_signature__ is None
    assert isinstance(AgentMemory.in_memory(), AgentMemory)


def test_panic_exception_is_a_base_exception_only():
    assert issubclass(_orvane.PanicException, BaseException)
    assert not issubclass(_orvane.PanicException, Exception)
    assert "PanicException" not in _orvane.__all__


def test_unknown_provider_is_a_runtime_error():
    with pytest.raises(RuntimeError) as raised:
        LLMConfig("m", provider="nope")
    assert str(raised.value).startswith("Unexpected internal system error: Unknown provider: 'nope'.")
    # A full URL makes any provider name acceptable.
    LLMConfig("m", provider="nope", base_url="http://127.0.0.1:9/v1")


CONFIG = LLMConfig("m", base_url="http://127.0.0.1:9/v1")


@pytest.mark.parametrize("call, error, message", [
    (lambda: LLMConfig(), TypeError, "LLMConfig.__new__() missing 1 required positional argument: 'model'"),
    (lambda: LLMConfig(1), TypeError, "argument 'model': 'int' object cannot be converted to 'str'"),
    (lambda: LLMConfig("m", api_key=b"k"), TypeError, "argument 'api_key': 'bytes' object cannot be converted to 'str'"),
    (lambda: LLMConfig("m", model="n"), TypeError, "LLMConfig.__new__() got multiple values for argument 'model'"),
    (lambda: LLMConfig("m", key="k"), TypeError, "LLMConfig.__new__() got an unexpected keyword argument 'key'"),
    (lambda: LLMConfig("a", "b", "c", "d", "e"), TypeError,
     "LLMConfig.__new__() takes from 1 to 4 positional arguments but 5 were given"),
    (lambda: Agent("a", "p"), TypeError, "Agent.__new__() missing 1 required positional argument: 'config'"),
    (lambda: Agent("a", "p", "config"), TypeError, "argument 'config': 'str' object cannot be converted to 'LLMConfig'"),
    (lambda: Agent("a", "p", CONFIG, memory=CONFIG), TypeError,
     "argument 'memory': 'LLMConfig' object cannot be converted to 'AgentMemory'"),
    (lambda: Agent(None, "p", CONFIG), TypeError, "argument 'name': 'NoneType' object cannot be converted to 'str'"),
    (lambda: make_agent().run("hi"), TypeError, "Agent.run() missing 1 required positional argument: 'session_id'"),
    (lambda: make_agent().run(), TypeError,
     "Agent.run() missing 2 required positional arguments: 'user_input' and 'session_id'"),
    (lambda: make_agent().run(1, "s"), TypeError, "argument 'user_input': 'int' object cannot be converted to 'str'"),
    (lambda: make_agent().run("x", 2), TypeError, "argument 'session_id': 'int' object cannot be converted to 'str'"),
    (lambda: make_agent().run("x", "s", max_steps="3"), TypeError,
     "argument 'max_steps': 'str' object cannot be interpreted as an integer"),
    (lambda: make_agent().run("x", "s", max_tokens=1.5), TypeError,
     "argument 'max_tokens': 'float' object cannot be interpreted as an integer"),
    (lambda: make_agent().run("x", "s", max_tokens=-1), OverflowError, "can't convert negative int to unsigned"),
    (lambda: make_agent().run("x", "s", max_steps=-5), OverflowError, "can't convert negative int to unsigned"),
    (lambda: make_agent().run("x", "s", None, None, None, None), TypeError,
     "Agent.run() takes from 2 to 5 positional arguments but 6 were given"),
    (lambda: make_agent().get_active_sessions(1), TypeError, None),
    (lambda: make_agent().register_tool(), TypeError,
     "Agent.register_tool() missing 1 required positional argument: 'func'"),
])
def test_argument_errors(call, error, message):
    with pytest.raises(error) as raised:
        call()
    assert type(raised.value) is error
    if message is not None:
        assert str(raised.value) == message


def test_import_starts_no_thread_and_the_first_run_starts_the_runtime():
    out = run_python("""
        import os
        def threads():
            return len(os.listdir("/proc/self/task"))
        before = threads()
        import _orvane
        config = _orvane.LLMConfig("m", base_url="http://127.0.0.1:9/v1")
        memory = _orvane.AgentMemory.in_memory()
        after_setup = threads()
        agent = _orvane.Agent("a", "p", config, memory)
        assert agent.get_active_sessions() == []
        print(before, after_setup, threads())
    """)
    before, after_setup, after_call = map(int, out.split())
    assert after_setup == before
    assert after_call > before


@pytest.mark.skipif(not os.path.exists("/usr/bin/taskset") or len(os.sched_getaffinity(0)) < 2,
                    reason="needs taskset and two CPUs")
def test_workers_follow_the_cpus_the_process_is_pinned_to():
    # The threads that the first in-memory call starts: the runtime's workers plus a fixed few.
    code = textwrap.dedent("""
        import os
        import _orvane
        before = len(os.listdir("/proc/self/task"))
        _orvane.Agent("a", "p", _orvane.LLMConfig("m", base_url="http://127.0.0.1:9/v1")).get_active_sessions()
        print(len(os.listdir("/proc/self/task")) - before)
    """)
    env = dict(os.environ, PYTHONPATH=BUILD_DIR)

    def started_threads(cpus: list[int]) -> int:
        done = subprocess.run(["/usr/bin/taskset", "-c", ",".join(map(str, cpus)), sys.executable, "-c", code],
                              env=env, capture_output=True, text=True, timeout=60)
        assert done.returncode == 0, done.stderr
        return int(done.stdout)

    first, second = sorted(os.sched_getaffinity(0))[:2]
    assert started_threads([first, second]) == started_threads([first]) + 1


def test_second_initialisation_returns_the_same_module():
    out = run_python("""
        import sys
        import _orvane
        first = _orvane
        del sys.modules["_orvane"]
        import _orvane
        print(_orvane is first, _orvane.__all__)
    """)
    assert out.split(" ", 1)[0] == "True"


def test_a_second_interpreter_is_refused():
    # Legacy (shared-GIL) sub-interpreters reach the module's own initialisation; 3.12 and 3.13
    # spell their creation differently.
    out = run_python("""
        import _orvane
        try:
            import _interpreters
        except ImportError:
            import _xxsubinterpreters as interpreters
            legacy = interpreters.create(isolated=False)
            try:
                interpreters.run_string(legacy, "import _orvane")
            except interpreters.RunFailedError as error:
                print(error)
        else:
            legacy = _interpreters.create(_interpreters.new_config("legacy"))
            print(_interpreters.exec(legacy, "import _orvane").formatted)
    """)
    assert "ImportError" in out and "more than one interpreter" in out


def test_type_stubs_match_the_module():
    import ast
    import pathlib

    stub = pathlib.Path(__file__).resolve().parent.parent / "python" / "_orvane.pyi"
    tree = ast.parse(stub.read_text())
    classes = {node.name: node for node in tree.body if isinstance(node, ast.ClassDef)}
    assert set(_orvane.__all__) <= set(classes)
    for name in _orvane.__all__:
        for function in (n for n in classes[name].body if isinstance(n, ast.FunctionDef)):
            stub_parameters = [a.arg for a in function.args.args if a.arg not in ("self", "cls")]
            target = getattr(_orvane, name) if function.name == "__new__" else getattr(getattr(_orvane, name), function.name)
            runtime_parameters = [p for p in inspect.signature(target).parameters if p != "self"]
            assert stub_parameters == runtime_parameters, (name, function.name)


def _eight_megabyte_thread_stacks():
    import resource
    hard = resource.getrlimit(resource.RLIMIT_STACK)[1]
    resource.setrlimit(resource.RLIMIT_STACK, (8 << 20 if hard == resource.RLIM_INFINITY else min(8 << 20, hard), hard))


def test_runtime_creation_failure_is_a_panic_and_the_next_call_retries():
    # Address space for a few megabytes more than in use: the workers' stacks cannot be mapped. The child
    # gets 8 MiB thread stacks whatever this shell's `ulimit -s`, and no cache of stacks of ended threads.
    out = run_python("""
        import resource
        import _orvane
        agent = _orvane.Agent("a", "p", _orvane.LLMConfig("m", base_url="http://127.0.0.1:9/v1"))
        def address_space():
            for line in open("/proc/self/status"):
                if line.startswith("VmSize:"):
                    return int(line.split()[1]) * 1024
        soft, hard = resource.getrlimit(resource.RLIMIT_AS)
        resource.setrlimit(resource.RLIMIT_AS, (address_space() + (2 << 20), hard))
        failure = None
        try:
            agent.get_active_sessions()
        except BaseException as error:
            failure = error
        resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
        assert failure is not None, open("/proc/self/status").read()
        print(type(failure).__name__)
        print(failure)
        print(agent.get_active_sessions())
    """, preexec_fn=_eight_megabyte_thread_stacks, env={"GLIBC_TUNABLES": "glibc.pthread.stack_cache_size=0"})
    kind, message, sessions = out.splitlines()
    assert kind == "PanicException"
    assert message.startswith("Critical error: the async runtime could not be created, the engine cannot start: ")
    assert len(message) > len("Critical error: the async runtime could not be created, the engine cannot start: ")
    assert sessions == "[]"
