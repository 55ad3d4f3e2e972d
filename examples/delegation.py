"""Delegation: a manager agent hands questions to a researcher agent through a Python tool, and a
scheduled autonomous goal is carried out by an agent inside the TaskManager callback.

    python examples/delegation.py                      # offline, against the bundled demo model
    python examples/delegation.py --base-url https://api.openai.com/v1/chat/completions --api-key sk-... --model gpt-4o-mini

A Python tool may call Agent.run (and any RagEngine or TaskManager method) like any other code:
the inner run waits on its own, so agents compose to any depth. Ctrl-C stops a run while it waits.
"""
from __future__ import annotations

import argparse
import sys
import threading
from pathlib import Path

from _orvane import Agent, AgentMemory, LLMConfig, TaskManager

sys.path.insert(0, str(Path(__file__).resolve().parent))
from demo_server import DemoServer  # noqa: E402

WEATHER = {"Oslo": "4°C with light rain", "Tokyo": "22°C and clear"}
GOAL = "What is the weather in Tokyo? Note it for the morning report."
GOAL_WAIT_SECONDS = 30


def get_weather(city: str) -> str:
    """Returns the current weather for a city."""
    return f"{city}: {WEATHER.get(city, '20°C and pleasant')}"


def build_team(config: LLMConfig) -> tuple[Agent, Agent]:
    """A researcher with a weather tool, and a manager whose only tool asks the researcher."""
    memory = AgentMemory.in_memory()
    researcher = Agent("researcher", "You find facts with your tools and report them briefly.", config, memory)
    researcher.register_tool(get_weather)

    def ask_researcher(question: str) -> str:
        """Hands a question to the researcher agent and returns its answer."""
        print(f"  [manager -> researcher] {question}", flush=True)
        return researcher.run(question, "researcher-desk")

    manager = Agent("manager", "You delegate research questions to your researcher.", config, memory)
    manager.register_tool(ask_researcher)
    return manager, researcher


def delegate(manager: Agent, question: str) -> None:
    print(f"You: {question}")
    answer = manager.run(question, "manager-desk")
    print(f"Manager: {answer}")


def carry_out_scheduled_goal(agent: Agent) -> None:
    """Queues an autonomous goal and lets the daemon's callback hand it to the agent."""
    done = threading.Event()

    def on_due_task(task_id: str, kind: str, prompt: str, _args_json: str) -> None:
        # Runs on a scheduler thread; the agent's run waits there like anywhere else.
        if kind == "autonomous_goal":
            answer = agent.run(prompt, f"goal-{task_id}")
            print(f"Goal {task_id} carried out: {answer}", flush=True)
        done.set()

    manager = TaskManager()
    manager.start_daemon(on_due_task)
    print(f"Scheduling the goal {GOAL!r} for one second from now...", flush=True)
    manager.add_autonomous_task(GOAL, delay_in_seconds=1)
    if not done.wait(GOAL_WAIT_SECONDS):
        print(f"The goal was not carried out within {GOAL_WAIT_SECONDS} seconds.", flush=True)


def run(config: LLMConfig, question: str) -> None:
    manager, researcher = build_team(config)
    delegate(manager, question)
    carry_out_scheduled_goal(researcher)


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--base-url", help="full chat-completions URL of a real service (default: the local demo server)")
    parser.add_argument("--api-key", help="API key for the service")
    parser.add_argument("--model", default="demo-model")
    parser.add_argument("--question", default="What is the weather in Oslo today?")
    options = parser.parse_args(sys.argv[1:] if argv is None else argv)
    if options.base_url:
        run(LLMConfig(options.model, api_key=options.api_key, base_url=options.base_url), options.question)
        return 0
    with DemoServer() as server:
        print(f"Using the local demo model server at {server.chat_url} (offline; pass --base-url to use a real service)")
        run(LLMConfig(options.model, api_key="demo-key", base_url=server.chat_url), options.question)
    return 0


if __name__ == "__main__":
    sys.exit(main())
