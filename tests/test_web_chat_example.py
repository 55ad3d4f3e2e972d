"""examples/web_chat.py: the aiohttp service streaming answers as server-sent events, driven over HTTP."""
from __future__ import annotations

import asyncio
import contextlib
import json
import os
import re
import signal
import subprocess
import sys
from pathlib import Path

import aiohttp
import pytest

from servers.chat import sse_reply
from servers.scripted_http import ScriptedServer
from support.interrupted_runs import EVENT_TIMEOUT_SECONDS, dripping_chat_server

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "examples"))
from demo_server import answer_events  # noqa: E402

TOKYO_ANSWER = 'The get_weather tool says: "Tokyo: 22°C and clear". Have a nice day!'
START_TIMEOUT_SECONDS = 30
READY_LINE = re.compile(r"^Web chat on (http://\S+/) ")


@contextlib.contextmanager
def web_chat(*arguments: str):
    """The example as a subprocess on a free port; yields its base URL."""
    env = dict(os.environ, PYTHONPATH=str(ROOT / "build" / "python"))
    process = subprocess.Popen([sys.executable, str(ROOT / "examples" / "web_chat.py"), "--port", "0", *arguments],
                               stdout=subprocess.PIPE, text=True, env=env)
    try:
        url = None
        for line in process.stdout:
            if match := READY_LINE.match(line):
                url = match.group(1)
                break
        assert url, "the example did not start"
        yield url
    finally:
        process.send_signal(signal.SIGINT)
        assert process.wait(START_TIMEOUT_SECONDS) == 0


async def read_events(response: aiohttp.ClientResponse, stop_after_data: int | None = None):
    """(event name, decoded data) pairs of a server-sent event stream; stops early after that many data events."""
    events, name, data = [], "message", []
    async for raw in response.content:
        line = raw.decode("utf-8").rstrip("\n")
        if line.startswith("event: "):
            name = line[len("event: "):]
        elif line.startswith("data: "):
            data.append(line[len("data: "):])
        elif not line and data:
            events.append((name, json.loads("\n".join(data))))
            name, data = "message", []
            if stop_after_data is not None and len(events) >= stop_after_data:
                break
    return events


async def ask(client: aiohttp.ClientSession, url: str, message: str, **query: str):
    async with client.get(url + "chat", params={"message": message, **query}) as response:
        assert response.status == 200
        assert response.headers["Content-Type"] == "text/event-stream"
        return await read_events(response)


def browser() -> aiohttp.ClientSession:
    """A client keeping cookies as a browser does (aiohttp's default jar ignores them from an IP address)."""
    return aiohttp.ClientSession(cookie_jar=aiohttp.CookieJar(unsafe=True))


def demo_model(request):
    """The demo server's scripted model, served by a scripted server that records each request."""
    return sse_reply(answer_events(request.json()))


@pytest.mark.timeout(120)
def test_answers_stream_offline_as_server_sent_events():
    async def main(url):
        async with browser() as client:
            async with client.get(url) as response:
                assert response.status == 200
                assert 'new EventSource("/chat?message="' in await response.text()
            events = await ask(client, url, "Weather in Tokyo?")
        fragments = [data for name, data in events if name == "message"]
        assert len(fragments) > 1
        assert "".join(fragments) == TOKYO_ANSWER
        assert events[-1] == ("done", TOKYO_ANSWER)

    with web_chat() as url:
        asyncio.run(main(url))


@pytest.mark.timeout(120)
def test_each_browser_session_keeps_its_own_history():
    async def main(url):
        async with browser() as first, browser() as second:
            assert (await ask(first, url, "Weather in Tokyo?"))[-1] == ("done", TOKYO_ANSWER)
            await ask(first, url, "And in Oslo?")
            await ask(second, url, "Weather in Paris?")
            await ask(second, url, "And in Rome?", session="named")

    with ScriptedServer(default=demo_model) as model:
        with web_chat("--base-url", model.url_for("/v1/chat/completions")) as url:
            asyncio.run(main(url))
        # The first request of each run (it ends with the question) carries the conversation so far.
        questions = [[m["content"] for m in request.json()["messages"] if m["role"] == "user"]
                     for request in model.requests if request.json()["messages"][-1]["role"] == "user"]
        assert questions == [["Weather in Tokyo?"], ["Weather in Tokyo?", "And in Oslo?"],
                             ["Weather in Paris?"], ["And in Rome?"]]
        assert TOKYO_ANSWER in [m.get("content") for m in model.requests[2].json()["messages"]]


@pytest.mark.timeout(120)
def test_a_browser_leaving_mid_answer_cancels_the_run():
    async def main(url):
        async with browser() as client:
            async with client.get(url + "chat", params={"message": "Hi"}) as response:
                assert await read_events(response, stop_after_data=1) == [("message", "never")]
                response.close()  # the browser tab closes mid-answer

    # The model streams a byte every 10 ms: the first fragment comes soon, the whole turn never.
    with dripping_chat_server(0.01) as drip:
        with web_chat("--base-url", drip.url) as url:
            asyncio.run(main(url))
            assert drip.closed.wait(EVENT_TIMEOUT_SECONDS), "the run went on after its browser left"
