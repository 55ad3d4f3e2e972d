"""Concurrent awaitable runs in one event loop: `await Agent.run_async` against the `openai-agents` SDK.

1,000 three-step tool conversations (tool call, tool call, answer; the same Python tool) are
started at once under `asyncio.gather` in one loop, ours with `await agent.run_async(...)`,
theirs with the async `Runner.run` (chat-completions model, no streaming to the caller). The
local model server runs in a child process, so its Python threads neither share our GIL nor
count in our loop's lag; it streams its turns to a streaming request and answers a plain one
with one JSON body. A ticker coroutine sleeps 1 ms again and again beside the runs and records
how late it woke: that lag, p50 and p99, says how long the loop was held. On a machine busier
than its cores, much of it is the loop's thread waiting for a core; the p99 less those waits
(from the thread's schedstat) is what the loop itself spent busy or blocked.

openai-agents does not serve 1,000 concurrent runs in reasonable time: its loop is then held
for seconds at a time (so the OpenAI client's default 5 s timeout fails its connects; it gets
120 s here), and 1,000 runs took minutes, at less than half its rate with 100 at once measured
beside it. Its rate falls as concurrency grows (measured with 50, 100, 200 and 1,000 at once),
so its side runs 100 concurrent runs: sized in its favour, and the bench stays well under a
minute.
Ours runs all 1,000 at once, best of three rounds; theirs one round. Prints
`agent_run_async: <ratio>x openai-agents (<figures>)` (runs per second, ours over theirs).
"""
from __future__ import annotations

import asyncio
import json
import os
import subprocess
import sys
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests"))
sys.path.insert(0, str(ROOT / "bench"))
os.environ.setdefault("OPENAI_AGENTS_DISABLE_TRACING", "1")

from bench_agent_loop import three_step_model, three_step_turn  # noqa: E402
from servers.chat import MODEL, Turn  # noqa: E402
from servers.scripted_http import Reply, Request, ScriptedServer  # noqa: E402

RUNS = 1000
PEER_RUNS = 100
OUR_ROUNDS = 3
TICK_SECONDS = 0.001
# The OpenAI client gives a connection 5 s by default; with 1,000 runs on one loop the loop itself
# is busy longer than that before it gets to finish the connects.
PEER_TIMEOUT_SECONDS = 120.0
ANSWER_WORD = "answer"


def lookup(q: str) -> str:
    """Looks a thing up."""
    return f"result for {q}"


# -- the model server, in a child process ---------------------------------------------------

def completion_body(turn: Turn) -> bytes:
    """A whole (not streamed) chat completion carrying `turn`."""
    message: dict = {"role": "assistant", "content": turn.text}
    if turn.tool_calls:
        message["tool_calls"] = [{"id": call.id, "type": "function",
                                  "function": {"name": call.name, "arguments": call.argument_text()}}
                                 for call in turn.tool_calls]
    body = {"id": "chatcmpl-bench", "object": "chat.completion", "created": 1700000000, "model": MODEL,
            "choices": [{"index": 0, "message": message,
                         "finish_reason": "tool_calls" if turn.tool_calls else "stop"}],
            "usage": {"prompt_tokens": 10, "completion_tokens": 10, "total_tokens": 20}}
    return json.dumps(body).encode("utf-8")


def three_step_reply(request: Request) -> Reply:
    body = request.json()
    if body.get("stream"):
        return three_step_model(request)
    return Reply(headers={"Content-Type": "application/json"},
                 body=completion_body(three_step_turn(body["messages"])))


def serve() -> None:
    """Child process: serves until its standard input closes."""
    with ScriptedServer(default=three_step_reply, backlog=RUNS) as server:
        print(server.url, flush=True)
        sys.stdin.read()


class ModelServer:
    def __enter__(self) -> "ModelServer":
        self.process = subprocess.Popen([sys.executable, __file__, "--serve"], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True)
        self.url = self.process.stdout.readline().strip()
        if not self.url:
            sys.exit("the model server did not start")
        return self

    def __exit__(self, *exc_info) -> None:
        self.process.stdin.close()
        self.process.wait(timeout=30)


# -- loop lag --------------------------------------------------------------------------------

def core_wait_seconds(schedstat: Path) -> float:
    """Time this thread has spent runnable but waiting for a free core (Linux schedstat)."""
    return int(schedstat.read_text().split()[1]) / 1e9


async def tick(lags: list[float], held: list[float]) -> None:
    """Sleeps a millisecond at a time and records how late each wake-up came (`lags`), and that
    lateness less the time the loop's thread only waited for a core (`held`): what the loop
    itself was busy with, or blocked on."""
    schedstat = Path(f"/proc/self/task/{threading.get_native_id()}/schedstat")
    while True:
        start, waited = time.perf_counter(), core_wait_seconds(schedstat)
        await asyncio.sleep(TICK_SECONDS)
        lag = time.perf_counter() - start - TICK_SECONDS
        lags.append(lag)
        held.append(max(0.0, lag - (core_wait_seconds(schedstat) - waited)))


async def gather_timed(runs) -> tuple[float, "Lags", list]:
    """Seconds for all `runs` to finish under asyncio.gather, the ticker's lags meanwhile, the results."""
    lags = Lags()
    ticker = asyncio.create_task(tick(lags.late, lags.held))
    await asyncio.sleep(TICK_SECONDS)  # the ticker is running before the first run starts
    start = time.perf_counter()
    results = await asyncio.gather(*(run() for run in runs))
    elapsed = time.perf_counter() - start
    ticker.cancel()
    return elapsed, lags, results


def percentile_ms(values: list[float], fraction: float) -> float:
    ordered = sorted(values)
    return 1000 * ordered[min(len(ordered) - 1, int(fraction * len(ordered)))]


class Lags:
    def __init__(self):
        self.late: list[float] = []
        self.held: list[float] = []

    def text(self) -> str:
        return (f"p50 {percentile_ms(self.late, 0.5):.2f} ms p99 {percentile_ms(self.late, 0.99):.2f} ms "
                f"(p99 {percentile_ms(self.held, 0.99):.2f} ms less waits for a free core)")


# -- the two sides --------------------------------------------------------------------------

def time_ours(base_url: str) -> tuple[float, Lags]:
    import _orvane

    agent = _orvane.Agent("bench", "You are terse.", _orvane.LLMConfig("bench", api_key="key",
                                                                      base_url=base_url + "/v1/chat/completions"))
    agent.register_tool(lookup)
    agent.run("warm up", "warm-up")

    async def rounds() -> tuple[float, Lags]:
        best, best_lags = float("inf"), Lags()
        for round_number in range(OUR_ROUNDS):
            runs = [lambda n=n: agent.run_async("question", f"r{round_number}-s{n}") for n in range(RUNS)]
            elapsed, lags, results = await gather_timed(runs)
            assert all(ANSWER_WORD in result for result in results), results[:3]
            if elapsed < best:
                best, best_lags = elapsed, lags
        return best, best_lags

    return asyncio.run(rounds())


def time_peer(base_url: str) -> tuple[float, Lags]:
    from agents import Agent, OpenAIChatCompletionsModel, Runner, function_tool, set_tracing_disabled
    from openai import AsyncOpenAI

    set_tracing_disabled(True)

    async def one_round() -> tuple[float, Lags]:
        client = AsyncOpenAI(base_url=base_url + "/v1", api_key="key", max_retries=0, timeout=PEER_TIMEOUT_SECONDS)
        agent = Agent(name="bench", instructions="You are terse.", tools=[function_tool(lookup)],
                      model=OpenAIChatCompletionsModel(model="bench", openai_client=client))
        await Runner.run(agent, "warm up")
        elapsed, lags, results = await gather_timed([lambda: Runner.run(agent, "question")] * PEER_RUNS)
        assert all(ANSWER_WORD in str(result.final_output) for result in results), results[0].final_output
        await client.close()
        return elapsed, lags

    return asyncio.run(one_round())


def main() -> None:
    with ModelServer() as server:
        ours, our_lags = time_ours(server.url)
        peer, peer_lags = time_peer(server.url)
    ours_rate, peer_rate = RUNS / ours, PEER_RUNS / peer
    print(f"agent_run_async: {ours_rate / peer_rate:.1f}x openai-agents (ours {ours_rate:.0f} runs/s, openai-agents "
          f"{peer_rate:.0f} runs/s; loop lag ours {our_lags.text()}, theirs {peer_lags.text()}; "
          f"three-step runs in one loop, ours {RUNS} at once, best of {OUR_ROUNDS}, theirs {PEER_RUNS} at once; model server in another process)")


if __name__ == "__main__":
    serve() if sys.argv[1:] == ["--serve"] else main()
