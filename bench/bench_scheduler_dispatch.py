"""scheduler_dispatch: tasks per second that one task daemon claims from Redis, hands to a handler
that returns at once, and acknowledges, for 10,000 due tasks, against the 5,000 tasks/s goal.

Starts a redis-server on a free loopback port and runs build/bench_scheduler_dispatch against it;
the native program prints each round and the closing line.
"""

import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BINARY = os.path.join(ROOT, "build", "bench_scheduler_dispatch")
TASKS = 10_000
ROUNDS = 3


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def start_server(directory):
    port = free_port()
    process = subprocess.Popen(
        ["redis-server", "--port", str(port), "--bind", "127.0.0.1", "--save", "", "--appendonly", "no",
         "--dir", directory],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1) as client:
                client.sendall(b"*1\r\n$4\r\nPING\r\n")
                if client.recv(16).startswith(b"+PONG"):
                    return process, port
        except OSError:
            time.sleep(0.02)
    process.kill()
    sys.exit("redis-server did not start")


def main():
    if not os.path.exists(BINARY):
        sys.exit(f"{BINARY} is missing; run `make build` first")
    directory = tempfile.mkdtemp(prefix="orvane-bench-scheduler-")
    server, port = start_server(directory)
    try:
        result = subprocess.run([BINARY, f"redis://127.0.0.1:{port}", str(TASKS), str(ROUNDS)],
                                capture_output=True, text=True, timeout=600)
    finally:
        server.terminate()
        server.wait()
        shutil.rmtree(directory, ignore_errors=True)
    lines = result.stdout.splitlines()
    if result.returncode != 0 or not lines or not lines[-1].startswith("scheduler_dispatch: "):
        sys.exit("bench_scheduler_dispatch failed:\n" + result.stdout + result.stderr)
    for line in lines[:-1]:
        print(line)
    print(lines[-1])


if __name__ == "__main__":
    main()
