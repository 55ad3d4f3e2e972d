"""The agent loop's own cost: 1,000 runs of a three-step tool conversation (tool call, tool call,
answer) against a local model server in another process that answers at once. Reports the CPU
time our process spends per model step (goal: at most 100 µs) and the throughput of 50
concurrent runs. Prints `agent_loop: <cpu µs per step> µs/step (<figures>)`.
"""
from __future__ import annotations

import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests"))

from servers.chat import ToolCall, Turn, sse_reply, turn_events  # noqa: E402
from servers.scripted_http import ScriptedServer  # noqa: E402

DRIVER = ROOT / "build" / "bench_agent_loop"
RUNS = 1000
CONCURRENT = 50


def three_step_turn(messages) -> Turn:
    tool_results = sum(1 for message in messages[-4:] if message["role"] == "tool")
    if messages[-1]["role"] == "user":
        return Turn(tool_calls=[ToolCall("lookup", {"q": "first"}, id="call_first")])
    if tool_results == 1:
        return Turn(tool_calls=[ToolCall("lookup", {"q": "second"}, id="call_second")])
    return Turn(text="Here is the answer based on both lookups.")


def three_step_model(request):
    return sse_reply(turn_events(three_step_turn(request.json()["messages"])), framing="length")


def main() -> None:
    if not DRIVER.exists():
        sys.exit(f"{DRIVER} is missing: run `make bench` first")
    with ScriptedServer(default=three_step_model) as server:
        out = subprocess.run([str(DRIVER), server.url_for("/v1/chat/completions"), str(RUNS), str(CONCURRENT)],
                             check=True, capture_output=True, text=True).stdout
    fields = dict(item.split("=") for item in out.split())
    cpu = float(fields["cpu_us_per_step"])
    print(f"agent_loop: {100 / cpu:.1f}x the 100 µs/step goal (ours {cpu:.1f} CPU µs per step over {fields['steps']} steps; "
          f"{float(fields['sequential_runs_per_s']):.0f} runs/s one at a time, "
          f"{float(fields['concurrent_runs_per_s']):.0f} runs/s with {CONCURRENT} at once; server in another process)")


if __name__ == "__main__":
    main()
