"""Local scriptable servers for the test suite and benchmarks (loopback only).

scripted_http: the HTTP/1.1 server and its reply model; chat: chat-completions event streams
and ModelScript; embeddings: embeddings replies and deterministic vectors.
"""

from .scripted_http import Drop, Headers, Reply, Request, ScriptedServer, Stall, Write

__all__ = ["Drop", "Headers", "Reply", "Request", "ScriptedServer", "Stall", "Write"]
