"""redis_latency: PING latency over one multiplexed RedisConnection with 100 operations in
flight, next to the server's own round trip measured by redis-benchmark (-c 1 -P 1) in the same
run against the same local redis-server.

The ratio compares medians at one operation in flight (our client's cost over the bare round
trip: > 1 would mean faster than redis-benchmark's own hiredis client); the figures also show
our p50/p99 at 100 in flight on one connection, redis-benchmark with 100 connections (-c 100)
for the same load spread over 100 sockets, and redis-benchmark pipelining batches of 100 on one
connection (-P 100: the bound for one connection, where a batch's latency is every member's).
"""

import csv
import io
import json
import os
from pathlib import Path
import shutil
import statistics
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests"))
from servers.redis_server import RedisServer  # noqa: E402
BINARY = os.path.join(ROOT, "build", "bench_redis_latency")
OPERATIONS = 100_000
ROUNDS = 3


def start_server(directory):
    """The tests' redis-server runner: a free loopback port, started once it answers PING."""
    server = RedisServer(Path(directory), None)
    server.start()
    return server, server.port


def redis_benchmark(port, clients, operations, pipeline=1):
    """p50/p99 in microseconds of redis-benchmark's PING_MBULK (the array form we send); with a
    pipeline, the latency of a whole batch."""
    output = subprocess.run(
        ["redis-benchmark", "-h", "127.0.0.1", "-p", str(port), "-c", str(clients), "-P", str(pipeline),
         "-n", str(operations), "-t", "ping", "--csv"],
        check=True, capture_output=True, text=True).stdout
    for row in csv.DictReader(io.StringIO(output)):
        if row["test"] == "PING_MBULK":
            return {"p50_us": float(row["p50_latency_ms"]) * 1000, "p99_us": float(row["p99_latency_ms"]) * 1000,
                    "ops_per_s": float(row["rps"])}
    sys.exit("redis-benchmark printed no PING_MBULK row:\n" + output)


def ours(port):
    output = subprocess.run([BINARY, f"redis://127.0.0.1:{port}", str(OPERATIONS), "1", "100"],
                            check=True, capture_output=True, text=True).stdout
    rows = [json.loads(line) for line in output.splitlines() if line.startswith("{")]
    if any("error" in row for row in rows):
        sys.exit("bench_redis_latency failed: " + output)
    return {row["concurrency"]: row for row in rows}


def median_of(samples, key):
    return statistics.median(sample[key] for sample in samples)


def main():
    if not os.path.exists(BINARY):
        sys.exit(f"{BINARY} is missing; run `make bench` first")
    if shutil.which("redis-benchmark") is None:
        sys.exit("redis-benchmark is missing (Debian package redis-tools)")
    directory = tempfile.mkdtemp(prefix="orvane-bench-redis-")
    server, port = start_server(directory)
    try:
        server_alone, server_100, server_pipelined, ours_1, ours_100 = [], [], [], [], []
        for _ in range(ROUNDS):  # interleaved, so drift in machine load hits both sides alike
            server_alone.append(redis_benchmark(port, 1, OPERATIONS // 2))
            measured = ours(port)
            ours_1.append(measured[1])
            ours_100.append(measured[100])
            server_100.append(redis_benchmark(port, 100, OPERATIONS))
            server_pipelined.append(redis_benchmark(port, 1, OPERATIONS * 5, pipeline=100))
    finally:
        server.stop()
        shutil.rmtree(directory, ignore_errors=True)

    figures = {
        "server -c1 p50": median_of(server_alone, "p50_us"),
        "server -c1 p99": median_of(server_alone, "p99_us"),
        "ours 1 in flight p50": median_of(ours_1, "p50_us"),
        "ours 1 in flight p99": median_of(ours_1, "p99_us"),
        "ours 100 in flight p50": median_of(ours_100, "p50_us"),
        "ours 100 in flight p99": median_of(ours_100, "p99_us"),
        "ours 100 in flight ops/s": median_of(ours_100, "ops_per_s"),
        "redis-benchmark -c100 p50": median_of(server_100, "p50_us"),
        "redis-benchmark -c100 p99": median_of(server_100, "p99_us"),
        "redis-benchmark -c100 ops/s": median_of(server_100, "ops_per_s"),
        "redis-benchmark -P100 p50": median_of(server_pipelined, "p50_us"),
        "redis-benchmark -P100 p99": median_of(server_pipelined, "p99_us"),
        "redis-benchmark -P100 ops/s": median_of(server_pipelined, "ops_per_s"),
    }
    for name, value in figures.items():
        print(f"  {name:28s} {value:10.1f}" + ("" if "ops/s" in name else " us"))
    ratio = figures["server -c1 p50"] / figures["ours 1 in flight p50"]
    print(f"redis_latency: {ratio:.2f}x redis-benchmark -c 1 -P 1 PING ("
          f"server p50 {figures['server -c1 p50']:.0f} us p99 {figures['server -c1 p99']:.0f} us; "
          f"ours 1 in flight p50 {figures['ours 1 in flight p50']:.0f} us p99 {figures['ours 1 in flight p99']:.0f} us; "
          f"ours 100 in flight on one connection p50 {figures['ours 100 in flight p50']:.0f} us "
          f"p99 {figures['ours 100 in flight p99']:.0f} us, {figures['ours 100 in flight ops/s']:.0f} ops/s; "
          f"redis-benchmark -c 100 p50 {figures['redis-benchmark -c100 p50']:.0f} us "
          f"p99 {figures['redis-benchmark -c100 p99']:.0f} us, {figures['redis-benchmark -c100 ops/s']:.0f} ops/s; "
          f"redis-benchmark -c 1 -P 100 batch p50 {figures['redis-benchmark -P100 p50']:.0f} us "
          f"p99 {figures['redis-benchmark -P100 p99']:.0f} us, {figures['redis-benchmark -P100 ops/s']:.0f} ops/s)")


if __name__ == "__main__":
    main()
