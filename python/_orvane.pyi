"""Type stubs for the _orvane extension module (tool-using LLM agents on a native core).

A process made by fork() (os.fork, multiprocessing's fork start method) may use every class,
including objects made before the fork: the child starts its own threads and opens its own
connections on first use.

Time limits: a chat or embeddings request fails when connecting takes over 30 s or no byte of
the reply arrives for 120 s (a reply still arriving is never cut); a Redis operation without
its reply within 30 s fails, and its connection is replaced by the next operation."""

from types import TracebackType
from typing import Any, AsyncIterator, Awaitable, Callable, Coroutine, Iterator, Optional

__all__ = ["Agent", "LLMConfig", "AgentMemory", "RagEngine", "TaskManager"]

class PanicException(BaseException):
    """An unrecoverable failure inside the native engine."""

class LLMConfig:
    """Raises ValueError when model, api_key or provider holds a control character. Requests go
    only to http and https URLs: any other base_url fails each run at once."""
    def __new__(
        cls,
        model: str,
        api_key: Optional[str] = None,
        provider: Optional[str] = None,
        base_url: Optional[str] = None,
    ) -> "LLMConfig": ...

class AgentMemory:
    @staticmethod
    def in_memory() -> "AgentMemory": ...
    @staticmethod
    def redis(redis_url: str, ttl_seconds: int | None = None) -> "AgentMemory":
        """Raises ConnectionError for a URL it cannot use, ValueError for a ttl_seconds outside
        1..2147483647."""

class RagEngine:
    """Raises ValueError when model or api_key holds a control character. Embedding requests go
    only to http and https URLs. Every method raises ValueError for a collection name
    that contains ':'. The methods may be called from any thread, also from Python tools and the
    TaskManager callback; Ctrl-C while one waits (on the embeddings service or Redis) raises
    KeyboardInterrupt and abandons the request."""
    def __new__(
        cls,
        model: Optional[str] = None,
        base_url: Optional[str] = None,
        api_key: Optional[str] = None,
        redis_vectorstore_url: Optional[str] = None,
    ) -> "RagEngine": ...
    def load_document(self, collection: str, text: str, source_name: str) -> None: ...
    def search(self, collection: str, query: str, limit: int = 3) -> list[str]: ...
    def drop_collection(self, collection: str) -> None: ...
    def get_collection_status(self, collection: str) -> str: ...
    # The awaitable forms, for asyncio: call them with a loop running and await the coroutine they
    # return (the work starts at the call). They run on the engine's workers (no thread per call);
    # arguments, defaults, texts and exceptions are those of the blocking methods. Cancelling the
    # awaiting task abandons the work as Ctrl-C does, then CancelledError propagates.
    def load_document_async(self, collection: str, text: str, source_name: str) -> Coroutine[Any, Any, None]: ...
    def search_async(self, collection: str, query: str, limit: int = 3) -> Coroutine[Any, Any, list[str]]: ...
    def drop_collection_async(self, collection: str) -> Coroutine[Any, Any, None]: ...
    def get_collection_status_async(self, collection: str) -> Coroutine[Any, Any, str]: ...

class Agent:
    def __new__(
        cls,
        name: str,
        system_prompt: str,
        config: LLMConfig,
        memory: Optional[AgentMemory] = None,
    ) -> "Agent": ...
    def run(
        self,
        user_input: str,
        session_id: str,
        stream_callback: Optional[Callable[[str], Any]] = None,
        max_tokens: Optional[int] = None,
        max_steps: Optional[int] = None,
    ) -> str:
        """Runs one request to its end and returns the final text. May be called from any
        thread, also from inside a Python tool, a stream callback or the TaskManager callback.

        stream_callback gets each streamed fragment on the calling thread, in order. If it raises
        KeyboardInterrupt or SystemExit the run stops and the exception propagates; any other
        exception is printed and the run goes on. Ctrl-C (or any signal handler's exception)
        while the call waits ends the run the same way: the session keeps the messages stored
        so far, tools still running finish in the background and their results are dropped."""
    def run_async(
        self,
        user_input: str,
        session_id: str,
        stream_callback: Optional[Callable[[str], Any]] = None,
        max_tokens: Optional[int] = None,
        max_steps: Optional[int] = None,
    ) -> Coroutine[Any, Any, str]:
        """Agent.run for asyncio: call it with a loop running and await the coroutine it returns (or
        hand it to asyncio.create_task); the run starts at the call. The run goes
        on the engine's workers (no thread per call); arguments, defaults, texts and exceptions
        are run's. stream_callback gets each fragment on the loop's thread, in order; raising
        KeyboardInterrupt or SystemExit there stops the run and the awaiting task gets it.
        Cancelling the awaiting task stops the run as Ctrl-C stops run (complete messages are
        kept, no partial one is stored), then CancelledError propagates."""
    def stream(
        self,
        user_input: str,
        session_id: str,
        max_tokens: Optional[int] = None,
        max_steps: Optional[int] = None,
    ) -> "FragmentStream":
        """Agent.run as an iterator: `for fragment in agent.stream(...)` yields the streamed
        fragments in order; the run starts at the call. Arguments, defaults, texts and
        exceptions are run's; the run's error is raised by the step after its last fragment.
        A consumer that falls behind holds the run back (it reads no further while 64
        fragments wait). Once the iteration ends, `result` holds the final text."""
    def stream_async(
        self,
        user_input: str,
        session_id: str,
        max_tokens: Optional[int] = None,
        max_steps: Optional[int] = None,
    ) -> "AsyncFragmentStream":
        """Agent.stream for asyncio: `async for fragment in agent.stream_async(...)`, called with
        a loop running; the run goes on the engine's workers and never blocks the loop.
        Cancelling the consuming task, aclose() or leaving the loop early (the iterator is then
        dropped) stops the run as Ctrl-C stops run; CancelledError propagates."""
    def get_active_sessions(self) -> list[str]: ...
    def register_tool(self, func: Callable[..., Any]) -> None:
        """Arguments from the model that do not fit func's signature are sent back to the model
        as invalid parameters; an exception raised by func itself is reported to the model as a
        tool failure naming its type and message. An `async def` func is awaited on the caller's
        event loop when the run was started with run_async or stream_async (cancelling the run
        cancels it), and on a private loop per call otherwise; it is inferred and fails as a plain
        function does."""
    def add_rag_tool(self, rag_engine: RagEngine, collection: str, limit: int = 3) -> None: ...

class FragmentStream(Iterator[str]):
    """What Agent.stream returns. Each step waits with the interpreter lock released; Ctrl-C
    while it waits stops the run as it stops Agent.run. Leaving early (break, close(), a with
    block's exit, dropping the iterator) stops the run the same way: the request is aborted,
    complete messages are kept, no partial message is stored."""
    @property
    def result(self) -> Optional[str]:
        """The run's final text once the iteration has ended; None before that, and after a
        failure or an early exit."""
    def __iter__(self) -> "FragmentStream": ...
    def __next__(self) -> str: ...
    def close(self) -> None: ...
    def __enter__(self) -> "FragmentStream": ...
    def __exit__(
        self,
        exc_type: Optional[type[BaseException]],
        exc: Optional[BaseException],
        traceback: Optional[TracebackType],
    ) -> None: ...

class AsyncFragmentStream(AsyncIterator[str]):
    """What Agent.stream_async returns; as FragmentStream, for `async for`."""
    @property
    def result(self) -> Optional[str]:
        """The run's final text once the iteration has ended; None before that, and after a
        failure or an early exit."""
    def __aiter__(self) -> "AsyncFragmentStream": ...
    def __anext__(self) -> Awaitable[str]: ...
    def aclose(self) -> Awaitable[None]: ...

class TaskManager:
    """Schedules tool executions and autonomous goals; a daemon hands due tasks to a callback.

    The callback is called as callback(task_id, kind, tool_name_or_prompt, args_json), all str,
    from a background thread; kind is "execute_tool" or "autonomous_goal".

    The callback may itself call Agent.run, RagEngine and TaskManager methods (an agent can
    carry out an autonomous goal there).

    The add methods return once the backend has stored the task (Ctrl-C ends the wait). They raise ValueError for
    malformed JSON, a missing or malformed due time and a delay_in_seconds out of range, and
    RuntimeError when the backend cannot store the task."""
    def __new__(cls, redis_url: Optional[str] = None) -> "TaskManager": ...
    def start_daemon(self, callback: Callable[[str, str, str, str], Any]) -> None: ...
    def add_tool_task(
        self,
        tool_name: str,
        args_json: str,
        execute_at_iso: Optional[str] = None,
        delay_in_seconds: Optional[int] = None,
    ) -> None: ...
    def add_autonomous_task(
        self,
        prompt: str,
        execute_at_iso: Optional[str] = None,
        delay_in_seconds: Optional[int] = None,
    ) -> None: ...
