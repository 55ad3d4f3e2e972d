"""A whole run through Python: `Agent.run` against the `openai-agents` SDK (chat-completions model).

Both run the same three-step tool conversation (tool call, tool call, answer) with the same
Python tool against the same local model server, streamed, in one process, alternating rounds.
Prints `agent_run: <ratio>x openai-agents (<figures>)` (runs per second, ours over theirs).
"""
from __future__ import annotations

import asyncio
import os
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests"))
sys.path.insert(0, str(ROOT / "bench"))
os.environ.setdefault("OPENAI_AGENTS_DISABLE_TRACING", "1")

from bench_agent_loop import three_step_model  # noqa: E402
from servers.scripted_http import ScriptedServer  # noqa: E402

RUNS = 200
ROUNDS = 3


def lookup(q: str) -> str:
    """Looks a thing up."""
    return f"result for {q}"


def time_ours(chat_url: str) -> float:
    import _orvane

    agent = _orvane.Agent("bench", "You are terse.", _orvane.LLMConfig("bench", api_key="key", base_url=chat_url))
    agent.register_tool(lookup)
    fragments = []
    start = time.perf_counter()
    for i in range(RUNS):
        agent.run("question", f"session-{i}", stream_callback=fragments.append)
    return time.perf_counter() - start


def time_peer(base_url: str) -> float:
    from agents import Agent, OpenAIChatCompletionsModel, Runner, function_tool, set_tracing_disabled
    from openai import AsyncOpenAI

    set_tracing_disabled(True)
    client = AsyncOpenAI(base_url=base_url, api_key="key", max_retries=0)
    agent = Agent(name="bench", instructions="You are terse.", tools=[function_tool(lookup)],
                  model=OpenAIChatCompletionsModel(model="bench", openai_client=client))

    async def run_all() -> float:
        start = time.perf_counter()
        for _ in range(RUNS):
            result = Runner.run_streamed(agent, "question")
            async for _event in result.stream_events():
                pass
            assert "answer" in str(result.final_output), result.final_output
        return time.perf_counter() - start

    return asyncio.run(run_all())


def main() -> None:
    with ScriptedServer(default=three_step_model) as server:
        ours, peer = [], []
        for _ in range(ROUNDS):
            ours.append(time_ours(server.url_for("/v1/chat/completions")))
            peer.append(time_peer(server.url_for("/v1")))
    ours_rate, peer_rate = RUNS / min(ours), RUNS / min(peer)
    print(f"agent_run: {ours_rate / peer_rate:.1f}x openai-agents (ours {ours_rate:.0f} runs/s, openai-agents "
          f"{peer_rate:.0f} runs/s; {RUNS} three-step runs per round, best of {ROUNDS}, same local model server)")


if __name__ == "__main__":
    main()
