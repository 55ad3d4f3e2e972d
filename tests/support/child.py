"""Running a piece of code in a fresh interpreter that imports the same built _orvane.

For inputs that could crash the interpreter: a crash then fails the one test that met it, with
the signal named, instead of killing pytest."""
from __future__ import annotations

import os
import signal
import subprocess
import sys
from pathlib import Path

import _orvane

CHILD_TIMEOUT_SECONDS = 120


def run_child(code: str) -> subprocess.CompletedProcess:
    module_dir = str(Path(_orvane.__file__).resolve().parent)
    path = os.pathsep.join([module_dir, os.environ.get("PYTHONPATH", "")])
    env = dict(os.environ, PYTHONPATH=path)
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env,
                          timeout=CHILD_TIMEOUT_SECONDS)


def check_child(code: str) -> str:
    """Runs `code` in a child; fails the test unless it exits with 0. Returns its standard output."""
    result = run_child(code)
    if result.returncode < 0:
        raise AssertionError(f"the child crashed with {signal.Signals(-result.returncode).name}:\n{result.stderr[-2000:]}")
    assert result.returncode == 0, result.stderr[-2000:]
    return result.stdout
