"""redis_history: RedisHistory next to redis-py issuing the same commands, in one run against the
same local redis-server.

Workload, one operation after another on each side:
  - 10,000 add_message calls with a TTL: the message written as JSON, RPUSH, then EXPIRE;
  - 1,000 reads of a 100-message session: LRANGE 0 -1 and every element read as JSON
    (message_from_json on our side, json.loads on the peer's).
The ratio is the peer's time for the whole workload over ours (ops/s ours over the peer's), our
loop running on the thread inside block_on, as a Python call drives a run.
The figures also show each half alone, and our p50/p99 latency with 100 add_message or
get_history operations in flight on the store's one connection, and sequential add_message from
a task on the runtime's workers.
"""

import json
import os
from pathlib import Path
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import redis

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests"))
from servers.redis_server import RedisServer  # noqa: E402
BINARY = os.path.join(ROOT, "build", "bench_redis_history")
ADDS = 10_000
READS = 1_000
HISTORY = 100
TTL_SECONDS = 3600
ROUNDS = 3
KEY_PREFIX = "agent_session:"


def message_text(index):
    """The JSON text of bench_message(index) in redis_history.cpp."""
    text = f"message {index}: "
    while len(text) < 200:
        text += "the quick brown fox jumps over the lazy dog "
    return {"role": "user" if index % 2 == 0 else "assistant", "content": text}


def start_server(directory):
    """The tests' redis-server runner: a free loopback port, started once it answers PING."""
    server = RedisServer(Path(directory), None)
    server.start()
    return server, server.port


def peer_adds(client, count):
    key = KEY_PREFIX + "peer-add"
    client.delete(key)
    messages = [message_text(i) for i in range(16)]
    started = time.perf_counter()
    for i in range(count):
        client.rpush(key, json.dumps(messages[i % 16], separators=(",", ":")))
        client.expire(key, TTL_SECONDS)
    return count / (time.perf_counter() - started)


def peer_reads(client, count):
    key = KEY_PREFIX + "peer-read"
    client.delete(key)
    client.rpush(key, *[json.dumps(message_text(i), separators=(",", ":")) for i in range(HISTORY)])
    started = time.perf_counter()
    for _ in range(count):
        messages = [json.loads(element) for element in client.lrange(key, 0, -1)]
        if len(messages) != HISTORY:
            sys.exit("peer read a short history")
    return count / (time.perf_counter() - started)


def ours(port):
    output = subprocess.run(
        [BINARY, f"redis://127.0.0.1:{port}", str(TTL_SECONDS), str(ADDS), str(READS), str(HISTORY)],
        check=True, capture_output=True, text=True).stdout
    rows = [json.loads(line) for line in output.splitlines() if line.startswith("{")]
    if len(rows) != 5 or any("error" in row for row in rows):
        sys.exit("bench_redis_history failed: " + output)
    return {row["phase"]: row for row in rows}


def main():
    if not os.path.exists(BINARY):
        sys.exit(f"{BINARY} is missing; run `make bench` first")
    directory = tempfile.mkdtemp(prefix="orvane-bench-history-")
    server, port = start_server(directory)
    try:
        client = redis.Redis(host="127.0.0.1", port=port)
        peer_adds(client, 500)  # warm-up
        samples = []
        for _ in range(ROUNDS):  # interleaved, so drift in machine load hits both sides alike
            measured = ours(port)
            measured["peer_add"] = peer_adds(client, ADDS)
            measured["peer_read"] = peer_reads(client, READS)
            samples.append(measured)
        client.close()
    finally:
        server.stop()
        shutil.rmtree(directory, ignore_errors=True)

    def median(phase, field="ops_per_s"):
        return statistics.median(sample[phase][field] if isinstance(sample[phase], dict) else sample[phase]
                                 for sample in samples)

    ours_add, ours_read = median("add"), median("read")
    peer_add, peer_read = median("peer_add"), median("peer_read")
    ours_seconds = ADDS / ours_add + READS / ours_read
    peer_seconds = ADDS / peer_add + READS / peer_read
    ratio = peer_seconds / ours_seconds
    print(f"  add_message (RPUSH+EXPIRE)   ours {ours_add:9.0f} ops/s   redis-py {peer_add:9.0f} ops/s   "
          f"{ours_add / peer_add:.2f}x")
    print(f"  add_message as a worker task ours {median('add_on_worker'):9.0f} ops/s   "
          f"{median('add_on_worker') / peer_add:.2f}x")
    print(f"  get_history ({HISTORY} messages)   ours {ours_read:9.0f} ops/s   redis-py {peer_read:9.0f} ops/s   "
          f"{ours_read / peer_read:.2f}x")
    print(f"  whole workload               ours {ours_seconds * 1000:9.1f} ms      redis-py {peer_seconds * 1000:9.1f} ms")
    for phase, name in (("add_100", "add_message"), ("read_100", "get_history")):
        print(f"  {name} with 100 in flight on one connection: p50 {median(phase, 'p50_us'):.0f} us "
              f"p99 {median(phase, 'p99_us'):.0f} us, {median(phase):.0f} ops/s")
    print(f"redis_history: {ratio:.2f}x redis-py ("
          f"{ADDS} add_message + {READS} get_history of {HISTORY}: ours {ours_seconds * 1000:.0f} ms, "
          f"redis-py {peer_seconds * 1000:.0f} ms; "
          f"add_message {ours_add:.0f} vs {peer_add:.0f} ops/s ({ours_add / peer_add:.2f}x), "
          f"{median('add_on_worker'):.0f} ops/s as a worker task; "
          f"get_history {ours_read:.0f} vs {peer_read:.0f} ops/s ({ours_read / peer_read:.2f}x); "
          f"100 in flight on one connection: add_message p50 {median('add_100', 'p50_us'):.0f} us "
          f"p99 {median('add_100', 'p99_us'):.0f} us, {median('add_100'):.0f} ops/s; "
          f"get_history p50 {median('read_100', 'p50_us'):.0f} us p99 {median('read_100', 'p99_us'):.0f} us, "
          f"{median('read_100'):.0f} ops/s)")


if __name__ == "__main__":
    main()
