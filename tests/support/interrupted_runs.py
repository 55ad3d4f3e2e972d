"""What tests of stopped runs share: a model that streams too slowly to finish, a tool that waits
until released, and the session as the next request sends it."""

from __future__ import annotations

import threading

from servers.chat import ModelScript, Turn, turn_events
from servers.held import HeldServer

EVENT_TIMEOUT_SECONDS = 10.0
SSE_HEAD = b"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n"
CANCELLED_TOOL_ANSWER = "ERROR: Thread was cancelled during tool execution (Task Cancelled)."


def roles(history):
    return [message["role"] for message in history]


def stored_history(agent, chat_server, session: str):
    """The session as the next request sends it (the model script answers that request)."""
    chat_server.default = ModelScript([Turn("after")])
    assert agent.run("again", session) == "after"
    return chat_server.requests[-1].json()["messages"]


def dripping_chat_server(drip_interval: float = 1.0) -> HeldServer:
    """Streams one assistant turn a byte per `drip_interval`: never done within a test."""
    return HeldServer(head=SSE_HEAD, drip=b"".join(turn_events(Turn("never finished in time"))),
                      drip_interval=drip_interval)


class HeldTool:
    """A tool, `slow_lookup`, that reports it started and returns only once released."""

    def __init__(self):
        self.started, self.release, self.finished = threading.Event(), threading.Event(), threading.Event()

        def slow_lookup() -> str:
            """Takes its time."""
            self.started.set()
            self.release.wait(EVENT_TIMEOUT_SECONDS * 3)
            self.finished.set()
            return "late result"

        self.function = slow_lookup
