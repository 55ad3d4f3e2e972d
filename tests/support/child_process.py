"""Child interpreters that import the built module, for behaviour that needs a process of its own.

`FORBID_NEW_THREADS` defines forbid_new_threads() for the child: it caps the address space a
little above what is mapped at that moment, so allocations still fit but no further thread stack
does. Threads started before the call keep running. The child is started with a thread stack of
STACK_BYTES so that the margin below it is wide."""
from __future__ import annotations

import os
import resource
import selectors
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
STACK_BYTES = 64 * 1024 * 1024
MARGIN_BYTES = 16 * 1024 * 1024

FORBID_NEW_THREADS = f"""
import resource

def forbid_new_threads():
    stack = resource.getrlimit(resource.RLIMIT_STACK)[0]  # the size of a new thread's stack
    margin = {MARGIN_BYTES} if stack == resource.RLIM_INFINITY else min({MARGIN_BYTES}, stack // 2)
    with open("/proc/self/status") as status:
        mapped_kib = next(int(line.split()[1]) for line in status if line.startswith("VmSize:"))
    resource.setrlimit(resource.RLIMIT_AS, (mapped_kib * 1024 + margin, resource.RLIM_INFINITY))
"""


def _large_thread_stacks() -> None:
    hard = resource.getrlimit(resource.RLIMIT_STACK)[1]
    if hard == resource.RLIM_INFINITY or hard >= STACK_BYTES:
        resource.setrlimit(resource.RLIMIT_STACK, (STACK_BYTES, hard))


def start_child(script: str) -> subprocess.Popen:
    """Starts `script` in a new interpreter that finds the built module; stdout is a pipe."""
    env = dict(os.environ, PYTHONPATH=str(ROOT / "build" / "python"))
    return subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            env=env, preexec_fn=_large_thread_stacks)


def read_until(child: subprocess.Popen, text: str, timeout: float = 30.0) -> str:
    """Standard output of `child` until it holds `text`, it ends or `timeout` passes."""
    seen = b""
    wanted = text.encode("utf-8")
    descriptor = child.stdout.fileno()
    deadline = time.monotonic() + timeout
    with selectors.DefaultSelector() as selector:
        selector.register(descriptor, selectors.EVENT_READ)
        while wanted not in seen and time.monotonic() < deadline:
            if not selector.select(deadline - time.monotonic()):
                break
            chunk = os.read(descriptor, 65536)
            if not chunk:
                break
            seen += chunk
    return seen.decode("utf-8", "replace")
