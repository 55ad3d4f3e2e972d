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
