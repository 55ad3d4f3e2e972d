"""A real Debian redis-server for tests, on a free loopback port, with our RediSearch stand-in
(tests/redis_search_module) loaded when it has been built. The build directory is `build/` at the
repository root, or $ORVANE_BUILD_DIR. Used through the `redis_server` fixture in conftest.py.
"""
from __future__ import annotations

import os
import shutil
import socket
import subprocess
import time
from pathlib import Path

from support.resp import RespClient, RespError

REPO_ROOT = Path(__file__).resolve().parents[2]
SEARCH_MODULE_PATH = Path("tests/redis_search_module/liborvane_search_module.so")

LOOPBACK = "127.0.0.1"
STARTUP_TIMEOUT_SECONDS = 10.0
SHUTDOWN_TIMEOUT_SECONDS = 10.0
PING_INTERVAL_SECONDS = 0.02
START_ATTEMPTS = 5  # another process may take a free port before redis-server binds it


def build_dir() -> Path:
    return Path(os.environ.get("ORVANE_BUILD_DIR", REPO_ROOT / "build"))


def search_module_path() -> Path | None:
    """The built search module, or None when this build has none."""
    path = build_dir() / SEARCH_MODULE_PATH
    return path if path.is_file() else None


def free_loopback_port() -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind((LOOPBACK, 0))
        return probe.getsockname()[1]


class RedisServer:
    """One redis-server process that can be stopped and started again on the same port.

    Its data lives only in memory (no RDB, no AOF), so a restart begins empty."""

    def __init__(self, work_dir: Path, module: Path | None) -> None:
        executable = shutil.which("redis-server")
        if executable is None:
            raise RuntimeError("redis-server not found on PATH (scripts/bootstrap installs it)")
        self.executable = executable
        self.work_dir = work_dir
        self.search_module = module
        self.log_path = work_dir / "redis-server.log"
        self.port = 0
        self._process: subprocess.Popen | None = None

    @property
    def url(self) -> str:
        return f"redis://{LOOPBACK}:{self.port}/"

    @property
    def running(self) -> bool:
        return self._process is not None and self._process.poll() is None

    def client(self) -> RespClient:
        return RespClient(LOOPBACK, self.port)

    def start(self) -> None:
        """Starts the server (again on the same port after stop) and waits until it answers PING."""
        if self.running:
            return
        if self.port:
            self._launch()
            return
        for attempt in range(START_ATTEMPTS):
            self.port = free_loopback_port()
            try:
                self._launch()
                return
            except RuntimeError:
                if attempt + 1 == START_ATTEMPTS:
                    raise

    def stop(self) -> None:
        """Stops the server and waits for the process to end."""
        process, self._process = self._process, None
        if process is None:
            return
        if process.poll() is None:
            process.terminate()
            try:
                process.wait(timeout=SHUTDOWN_TIMEOUT_SECONDS)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()

    def _command_line(self) -> list[str]:
        argv = [
            self.executable,
            "--port", str(self.port),
            "--bind", LOOPBACK,
            "--save", "",
            "--appendonly", "no",
            "--dir", str(self.work_dir),
            "--daemonize", "no",
        ]
        if self.search_module is not None:
            argv += ["--loadmodule", str(self.search_module)]
        return argv

    def _launch(self) -> None:
        with open(self.log_path, "ab") as log:
            self._process = subprocess.Popen(
                self._command_line(), stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL
            )
        deadline = time.monotonic() + STARTUP_TIMEOUT_SECONDS
        while time.monotonic() < deadline:
            if self._process.poll() is not None:
                self._process = None
                raise RuntimeError(f"redis-server on port {self.port} exited at start:\n{self._log_tail()}")
            if self._answers_ping():
                return
            time.sleep(PING_INTERVAL_SECONDS)
        self.stop()
        raise RuntimeError(f"redis-server on port {self.port} did not answer PING:\n{self._log_tail()}")

    def _answers_ping(self) -> bool:
        try:
            with RespClient(LOOPBACK, self.port, timeout=1.0) as client:
                return client.execute("PING") == "PONG"
        except (OSError, RespError):
            return False

    def _log_tail(self) -> str:
        return "\n".join(self.log_path.read_text(errors="replace").splitlines()[-20:])
