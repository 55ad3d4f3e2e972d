"""Web chat: a small aiohttp service that streams an agent's answers to the browser as server-sent events.

    pip install aiohttp
    PYTHONPATH=build/python .venv/bin/python examples/web_chat.py --port 8080     # offline demo model
    PYTHONPATH=build/python .venv/bin/python examples/web_chat.py \\
        --base-url https://api.openai.com/v1/chat/completions --api-key sk-... --model gpt-4o-mini

Then open http://127.0.0.1:8080/ and ask about the weather somewhere. With no --base-url the
program starts the OpenAI-compatible demo server shipped beside it (examples/demo_server.py),
which plays a tool-calling model, so it needs no network and no key.

GET /chat?message=... answers with `text/event-stream`: one `data:` event per fragment of the
answer (a JSON string), then `event: done` whose data is the whole answer (or `event: error`
with the failure text). Each browser gets its own conversation through a session cookie; a
`session` query parameter names one explicitly (handy with curl). All runs share one event
loop: `Agent.run_async` runs the agent on the engine's own threads, and its stream callback is
called on the loop's thread, so it can feed an asyncio.Queue directly. When the browser goes
away mid-answer, aiohttp cancels the handler, which cancels the run: the model request is
aborted and no partial answer is stored in the session.
"""
from __future__ import annotations

import argparse
import asyncio
import json
import sys
import uuid
from pathlib import Path

from aiohttp import web

import _orvane
from _orvane import Agent, AgentMemory, LLMConfig

sys.path.insert(0, str(Path(__file__).resolve().parent))
from demo_server import DemoServer  # noqa: E402

SESSION_COOKIE = "web_chat_session"
WEATHER = {"Paris": "18°C and sunny", "Oslo": "4°C with light rain", "Tokyo": "22°C and clear"}
AGENT = web.AppKey("agent", Agent)

PAGE = """<!doctype html>
<html lang="en">
<meta charset="utf-8">
<title>Web chat</title>
<style>
  body { font-family: sans-serif; max-width: 40rem; margin: 2rem auto; }
  #log p { white-space: pre-wrap; margin: .4rem 0; }
  .you { color: #555; }
  form { display: flex; gap: .5rem; }
  input { flex: 1; }
</style>
<div id="log"></div>
<form id="ask"><input id="message" autocomplete="off" placeholder="What is the weather in Oslo?" autofocus>
<button>Send</button></form>
<script>
const log = document.getElementById("log");
const input = document.getElementById("message");
function line(cls, text) {
  const p = document.createElement("p");
  p.className = cls;
  p.textContent = text;
  log.appendChild(p);
  return p;
}
document.getElementById("ask").addEventListener("submit", (event) => {
  event.preventDefault();
  const message = input.value.trim();
  if (!message) return;
  input.value = "";
  line("you", "You: " + message);
  const answer = line("agent", "Agent: ");
  const source = new EventSource("/chat?message=" + encodeURIComponent(message));
  source.onmessage = (e) => { answer.textContent += JSON.parse(e.data); };
  source.addEventListener("done", () => source.close());
  source.addEventListener("error", (e) => {
    if (e.data) answer.textContent += " [" + JSON.parse(e.data) + "]";
    source.close();
  });
});
</script>
</html>
"""


def get_weather(city: str) -> str:
    """Returns the current weather for a city."""
    return f"{city}: {WEATHER.get(city, '20°C and pleasant')}"


def sse_event(data: str, name: str | None = None) -> bytes:
    """One server-sent event; the data is JSON so that line breaks in a fragment survive."""
    head = f"event: {name}\n" if name else ""
    return f"{head}data: {json.dumps(data, ensure_ascii=False)}\n\n".encode("utf-8")


def session_of(request: web.Request) -> tuple[str, bool]:
    """The conversation's id (query parameter, else cookie, else a new one) and whether it is new."""
    session = request.query.get("session") or request.cookies.get(SESSION_COOKIE)
    if session:
        return session, False
    return uuid.uuid4().hex, True


async def page(request: web.Request) -> web.Response:
    response = web.Response(text=PAGE, content_type="text/html")
    session, new = session_of(request)
    if new:
        response.set_cookie(SESSION_COOKIE, session, httponly=True, samesite="Strict")
    return response


async def chat(request: web.Request) -> web.StreamResponse:
    message = request.query.get("message", "").strip()
    if not message:
        raise web.HTTPBadRequest(text="message is required")
    session, new = session_of(request)
    response = web.StreamResponse(headers={"Content-Type": "text/event-stream", "Cache-Control": "no-cache"})
    if new:
        response.set_cookie(SESSION_COOKIE, session, httponly=True, samesite="Strict")
    await response.prepare(request)

    fragments: asyncio.Queue[str | None] = asyncio.Queue()
    agent: Agent = request.app[AGENT]
    # The run starts here; the stream callback is called on this loop's thread.
    run = asyncio.create_task(agent.run_async(message, session, stream_callback=fragments.put_nowait))
    run.add_done_callback(lambda _: fragments.put_nowait(None))
    try:
        while (fragment := await fragments.get()) is not None:
            await response.write(sse_event(fragment))
        try:
            answer = await run
        except Exception as error:  # the run failed: tell the browser why
            await response.write(sse_event(str(error), "error"))
        else:
            await response.write(sse_event(answer, "done"))
    finally:
        # The client went away (the handler is cancelled, or a write failed): abort the run.
        run.cancel()
    return response


def make_app(config: LLMConfig) -> web.Application:
    agent = Agent("web-chat", "You are a helpful assistant. Use the tools you have.", config,
                  AgentMemory.in_memory())
    agent.register_tool(get_weather)
    app = web.Application()
    app[AGENT] = agent
    app.router.add_get("/", page)
    app.router.add_get("/chat", chat)
    return app


def parse_arguments(argv: list[str]) -> argparse.Namespace:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--base-url", help="full chat-completions URL of a real service (default: the local demo server)")
    parser.add_argument("--api-key", help="API key for the service")
    parser.add_argument("--model", default="demo-model", help="model name (default: demo-model)")
    parser.add_argument("--provider", default=None, help="provider family (openai, gemini, ollama); default openai")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=8080, help="port to listen on (0 picks a free one)")
    return parser.parse_args(argv)


async def serve(config: LLMConfig, host: str, port: int) -> None:
    # handler_cancellation: a client that disconnects cancels its handler, and so its run.
    runner = web.AppRunner(make_app(config), handler_cancellation=True)
    await runner.setup()
    site = web.TCPSite(runner, host, port)
    await site.start()
    bound_host, bound_port = runner.addresses[0][:2]
    print(f"Web chat on http://{bound_host}:{bound_port}/ (Ctrl-C stops it)", flush=True)
    try:
        await asyncio.Event().wait()
    finally:
        await runner.cleanup()


def main(argv: list[str] | None = None) -> int:
    options = parse_arguments(sys.argv[1:] if argv is None else argv)
    print(f"_orvane loaded from {_orvane.__file__}")
    try:
        if options.base_url:
            print(f"Using the chat service at {options.base_url} (model {options.model})", flush=True)
            config = LLMConfig(options.model, api_key=options.api_key, provider=options.provider,
                               base_url=options.base_url)
            asyncio.run(serve(config, options.host, options.port))
        else:
            with DemoServer(word_delay=0.02) as server:
                print(f"Using the local demo model server at {server.chat_url} "
                      "(offline; pass --base-url to use a real service)", flush=True)
                config = LLMConfig(options.model, api_key="demo-key", base_url=server.chat_url)
                asyncio.run(serve(config, options.host, options.port))
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
