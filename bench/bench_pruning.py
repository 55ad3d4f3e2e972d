"""Pruning a 10,000-message session to 4,096 tokens against one reference encode of the whole
history with `tiktoken` (loaded offline from data/cl100k_base.tiktoken). The goal: pruning takes at
most twice the time of that one encode. Prints `pruning: <ratio>x tiktoken (<figures>)`, where the
ratio is the encode's time over the pruning's (at least 0.5 meets the goal).
"""
from __future__ import annotations

import random
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
DRIVER = ROOT / "build" / "bench_pruning"
MESSAGES = 10_000
BUDGET = 4096
ROUNDS = 3
WORDS = ("the agent calls a tool and stores every message of the session in memory while the model "
         "streams its answer; données, Größe, 東京, привет, 42, 3.14, def f(x): return x * 2").split()


def reference_encoding():
    """cl100k_base from tiktoken's own definition, with the rank table read from our data file."""
    from unittest import mock

    import tiktoken
    from tiktoken_ext import openai_public

    local = lambda _url, expected_hash=None: tiktoken.load.load_tiktoken_bpe(str(ROOT / "data" / "cl100k_base.tiktoken"))  # noqa: E731
    with mock.patch.object(openai_public, "load_tiktoken_bpe", local):
        return tiktoken.Encoding(**openai_public.cl100k_base())


def main() -> None:
    if not DRIVER.exists():
        sys.exit(f"{DRIVER} is missing: run `make bench` first")
    rng = random.Random(7)
    texts = [" ".join(rng.choice(WORDS) for _ in range(rng.randint(5, 120))) for _ in range(MESSAGES)]
    with tempfile.NamedTemporaryFile("w", suffix=".txt", delete=False, encoding="utf-8") as handle:
        handle.write("\n".join(text.replace("\n", "\\n") for text in texts) + "\n")
        path = handle.name
    encoding = reference_encoding()
    whole = "You are a helpful assistant." + "".join(texts)
    ours, peer, kept = [], [], 0
    for _ in range(ROUNDS):
        out = subprocess.run([str(DRIVER), path, str(BUDGET)], check=True, capture_output=True, text=True).stdout
        fields = dict(item.split("=") for item in out.split())
        ours.append(float(fields["seconds"]))
        kept = int(fields["kept"])
        start = time.perf_counter()
        tokens = len(encoding.encode(whole, allowed_special="all"))
        peer.append(time.perf_counter() - start)
    Path(path).unlink()
    print(f"pruning: {min(peer) / min(ours):.2f}x tiktoken (pruning {MESSAGES} messages to {BUDGET} tokens: "
          f"{min(ours) * 1e3:.1f} ms, kept {kept}; one tiktoken encode of the whole history ({tokens} tokens): "
          f"{min(peer) * 1e3:.1f} ms; goal at least 0.5x; best of {ROUNDS})")


if __name__ == "__main__":
    main()
