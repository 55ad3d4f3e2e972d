"""Type stubs for the _orvane extension module (tool-using LLM agents on a native core)."""

from typing import Any, Callable, Optional

__all__ = ["Agent", "LLMConfig", "AgentMemory"]

class PanicException(BaseException):
    """An unrecoverable failure inside the native engine."""

class LLMConfig:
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
    def redis(redis_url: str, ttl_seconds: int | None = None) -> "AgentMemory": ...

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
    ) -> str: ...
    def get_active_sessions(self) -> list[str]: ...
    def register_tool(self, func: Callable[..., Any]) -> None: ...
