"""Fixtures shared by the pytest suite.

`redis_server`: a real redis-server (servers/redis_server.py), fresh for each test module, with
the search module loaded when built; it has .port, .url, .client(), .stop() and .start().
"""
from __future__ import annotations

import pytest

from servers.redis_server import RedisServer, search_module_path


@pytest.fixture(scope="module")
def redis_server(tmp_path_factory: pytest.TempPathFactory):
    server = RedisServer(tmp_path_factory.mktemp("redis"), search_module_path())
    server.start()
    try:
        yield server
    finally:
        server.stop()


# -- the _orvane module against a scripted chat service ------------------------------------------

from servers.scripted_http import ScriptedServer  # noqa: E402

CHAT_PATH = "/v1/chat/completions"


@pytest.fixture
def chat_server():
    """A scripted chat-completions service on loopback; give it replies or a ModelScript."""
    with ScriptedServer() as server:
        yield server


@pytest.fixture
def llm_config(chat_server):
    """An LLMConfig pointing at chat_server."""
    import _orvane

    return _orvane.LLMConfig("scripted-model", api_key="test-key", base_url=chat_server.url_for(CHAT_PATH))
