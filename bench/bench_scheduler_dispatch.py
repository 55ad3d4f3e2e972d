"""scheduler_dispatch: tasks per second that one task daemon claims from Redis, hands to a handler
that returns at once, and acknowledges, for 10,000 due tasks, against the 5,000 tasks/s goal.

Starts a redis-server on a free loopback port and runs build/bench_scheduler_dispatch against it;
the native program prints each round and the closing line.
"""

import os
from pathlib import Path
import shutil
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests"))
from servers.redis_server import RedisServer  # noqa: E402
BINARY = os.path.join(ROOT, "build", "bench_scheduler_dispatch")
TASKS = 10_000
ROUNDS = 3


def start_server(directory):
    """The tests' redis-server runner: a free loopback port, started once it answers PING."""
    server = RedisServer(Path(directory), None)
    server.start()
    return server, server.port


def main():
    if not os.path.exists(BINARY):
        sys.exit(f"{BINARY} is missing; run `make bench` first")
    directory = tempfile.mkdtemp(prefix="orvane-bench-scheduler-")
    server, port = start_server(directory)
    try:
        result = subprocess.run([BINARY, f"redis://127.0.0.1:{port}", str(TASKS), str(ROUNDS)],
                                capture_output=True, text=True, timeout=600)
    finally:
        server.stop()
        shutil.rmtree(directory, ignore_errors=True)
    lines = result.stdout.splitlines()
    if result.returncode != 0 or not lines or not lines[-1].startswith("scheduler_dispatch: "):
        sys.exit("bench_scheduler_dispatch failed:\n" + result.stdout + result.stderr)
    for line in lines[:-1]:
        print(line)
    print(lines[-1])


if __name__ == "__main__":
    main()
