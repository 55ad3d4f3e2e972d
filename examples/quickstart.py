"""Quickstart: an agent with a Python tool and a document search tool, streaming its answers.

    make demo                                   # offline: a local demo model server plays the model
    make demo ARGS="--base-url https://api.openai.com/v1/chat/completions --api-key sk-... --model gpt-4o-mini"

With no --base-url the program starts the small OpenAI-compatible demo server shipped beside it
(examples/demo_server.py), which plays a tool-calling model from a script, so the demo needs no
network and no key. The output says which service it talks to. After the weather question the
program loads a small handbook into a RagEngine and asks a question that only the handbook
answers; with --base-url this part runs only when --embeddings-url names an embeddings service.
"""
from __future__ import annotations

import argparse
import sys
import threading
from pathlib import Path

import _orvane
from _orvane import Agent, AgentMemory, LLMConfig, RagEngine, TaskManager

sys.path.insert(0, str(Path(__file__).resolve().parent))
from demo_server import DemoServer  # noqa: E402

WEATHER = {"Paris": "18°C and sunny", "Oslo": "4°C with light rain", "Tokyo": "22°C and clear"}

HANDBOOK = "handbook"
HANDBOOK_DOCUMENTS = {
    "office.md": "The office is open from 8:00 to 18:00 on weekdays. Visitors sign in at the front desk "
                 "on the ground floor and wear a badge at all times.",
    "holidays.md": "Every employee has 28 days of paid holiday per year. Holiday requests go to your manager "
                   "at least two weeks ahead through the team calendar.",
    "equipment.md": "New laptops are ordered by the IT team on the first Monday of each month. A broken "
                    "laptop is swapped the same day at the IT desk on the second floor.",
}


def get_weather(city: str) -> str:
    """Returns the current weather for a city."""
    return f"{city}: {WEATHER.get(city, '20°C and pleasant')}"


def parse_arguments(argv: list[str]) -> argparse.Namespace:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--base-url", help="full chat-completions URL of a real service (default: the local demo server)")
    parser.add_argument("--api-key", help="API key for the service")
    parser.add_argument("--model", default="demo-model", help="model name (default: demo-model)")
    parser.add_argument("--provider", default=None, help="provider family (openai, gemini, ollama); default openai")
    parser.add_argument("--question", default="What is the weather like in Oslo today?")
    parser.add_argument("--embeddings-url", help="full embeddings URL for the handbook search "
                        "(with --base-url; default: skip the handbook part)")
    parser.add_argument("--embedding-model", default=None, help="embedding model name (default: text-embedding-3-small)")
    parser.add_argument("--handbook-question", default="How many days of paid holiday does an employee get?")
    return parser.parse_args(argv)


def ask(agent: Agent, question: str) -> str:
    print(f"You: {question}")
    print("Agent: ", end="", flush=True)
    answer = agent.run(question, "quickstart-session",
                       stream_callback=lambda fragment: print(fragment, end="", flush=True))
    print()
    return answer


def run_agent(config: LLMConfig, question: str, engine: RagEngine | None, handbook_question: str) -> None:
    memory = AgentMemory.in_memory()
    agent = Agent("quickstart", "You are a helpful assistant. Use the tools you have.", config, memory)
    agent.register_tool(get_weather)

    answer = ask(agent, question)
    print(f"(final answer: {len(answer)} characters; sessions in memory: {agent.get_active_sessions()})")
    if engine is None:
        print("(handbook search skipped: pass --embeddings-url to try it)")
        return

    for source, text in HANDBOOK_DOCUMENTS.items():
        engine.load_document(HANDBOOK, text, source)
    print(engine.get_collection_status(HANDBOOK))
    agent.add_rag_tool(engine, HANDBOOK, limit=1)
    ask(agent, handbook_question)


def schedule_report() -> None:
    """Queues a tool call two seconds ahead and waits for the in-process daemon to hand it over."""
    handed_over = threading.Event()

    def on_due_task(task_id: str, kind: str, target: str, args_json: str) -> None:
        # Runs on a scheduler thread, not the main one.
        print(f"Scheduled task {task_id}: {kind} {target} {args_json}", flush=True)
        handed_over.set()

    manager = TaskManager()
    manager.start_daemon(on_due_task)
    print("Queueing send_report for two seconds from now; waiting for the daemon...", flush=True)
    manager.add_tool_task("send_report", '{"to": "ops"}', delay_in_seconds=2)
    if handed_over.wait(timeout=10):
        print("The daemon handed the scheduled task over.", flush=True)
    else:
        print("The daemon did not hand the task over within 10 seconds.", flush=True)


def main(argv: list[str] | None = None) -> int:
    options = parse_arguments(sys.argv[1:] if argv is None else argv)
    print(f"_orvane loaded from {_orvane.__file__}")
    if options.base_url:
        print(f"Using the chat service at {options.base_url} (model {options.model})")
        config = LLMConfig(options.model, api_key=options.api_key, provider=options.provider, base_url=options.base_url)
        engine = None
        if options.embeddings_url:
            print(f"Using the embeddings service at {options.embeddings_url}")
            engine = RagEngine(model=options.embedding_model, base_url=options.embeddings_url, api_key=options.api_key)
        run_agent(config, options.question, engine, options.handbook_question)
        schedule_report()
        return 0
    with DemoServer(word_delay=0.02) as server:
        print(f"Using the local demo model server at {server.chat_url} (offline; pass --base-url to use a real service)")
        config = LLMConfig(options.model, api_key="demo-key", base_url=server.chat_url)
        engine = RagEngine(base_url=server.embeddings_url, api_key="demo-key")
        run_agent(config, options.question, engine, options.handbook_question)
    schedule_report()
    return 0


if __name__ == "__main__":
    sys.exit(main())
