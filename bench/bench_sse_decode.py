"""Stream decoding: our chat client against the official `openai` client's streaming iterator.

Both consume the same 20,000-chunk chat-completions stream served from loopback, in one run,
alternating a few rounds; the best round of each is compared. Then our decoder alone on the
pre-buffered body (MB/s). Prints `sse_decode: <ratio>x openai (<figures>)`.
"""
from __future__ import annotations

import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests"))

from servers.chat import content, done  # noqa: E402
from servers.scripted_http import Reply, ScriptedServer  # noqa: E402

CHUNKS = 20_000
ROUNDS = 3
DRIVER = ROOT / "build" / "bench_sse_decode"


def make_body() -> bytes:
    words = ["alpha", " beta", " gamma", " delta", " épsilon", " ζeta", " 東京", " 😀"]
    parts = [content(words[i % len(words)]) for i in range(CHUNKS)]
    parts.append(done())
    return b"".join(parts)


def run_ours(url: str) -> tuple[int, float]:
    out = subprocess.run([str(DRIVER), "client", url, "1"], check=True, capture_output=True, text=True).stdout
    fields = dict(item.split("=") for item in out.split())
    return int(fields["chunks"]), float(fields["seconds"])


def run_openai(base_url: str) -> tuple[int, float]:
    import openai

    client = openai.OpenAI(base_url=base_url, api_key="bench", max_retries=0)
    start = time.perf_counter()
    count = 0
    stream = client.chat.completions.create(model="bench", messages=[{"role": "user", "content": "go"}], stream=True)
    for chunk in stream:
        if chunk.choices and chunk.choices[0].delta.content is not None:
            count += 1
    return count, time.perf_counter() - start


def main() -> None:
    if not DRIVER.exists():
        sys.exit(f"{DRIVER} is missing: run `make bench` first")
    body = make_body()
    reply = Reply(status=200, headers=[("Content-Type", "text/event-stream")], body=body)
    with ScriptedServer(default=reply) as server:
        ours_best, peer_best = float("inf"), float("inf")
        for _ in range(ROUNDS):
            count, seconds = run_ours(server.url_for("/v1/chat/completions"))
            assert count == CHUNKS, count
            ours_best = min(ours_best, seconds)
            count, seconds = run_openai(server.url_for("/v1"))
            assert count == CHUNKS, count
            peer_best = min(peer_best, seconds)
    with tempfile.NamedTemporaryFile(suffix=".sse", delete=False) as handle:
        handle.write(body * 10)
        path = handle.name
    try:
        out = subprocess.run([str(DRIVER), "decoder", path, "5"], check=True, capture_output=True, text=True).stdout
    finally:
        os.unlink(path)
    fields = dict(item.split("=") for item in out.split())
    decoder_mb_s = int(fields["bytes"]) / float(fields["seconds"]) / 1e6
    ours_rate, peer_rate = CHUNKS / ours_best, CHUNKS / peer_best
    print(f"sse_decode_alone: {decoder_mb_s:.0f} MB/s on a pre-buffered body ({len(body) * 10 / 1e6:.1f} MB x 5)")
    print(f"sse_decode: {ours_rate / peer_rate:.1f}x openai (ours {ours_rate:,.0f} chunks/s, "
          f"openai {peer_rate:,.0f} chunks/s, {CHUNKS} chunks over loopback, best of {ROUNDS})")


if __name__ == "__main__":
    main()
