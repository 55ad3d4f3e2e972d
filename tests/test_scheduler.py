"""TaskManager: queueing tool executions and goals, and the daemon handing due tasks to a Python
callback, in process and through a real redis-server.

Daemons run until the process ends, so every test uses its own in-process manager or its own
Redis database: a leftover daemon can then never take another test's task."""
from __future__ import annotations

import inspect
import itertools
import json
import threading
import time

import pytest

import _orvane
from _orvane import TaskManager
from support.child_process import FORBID_NEW_THREADS, read_until, start_child
from support.resp import RespClient

WAIT_SECONDS = 15.0
CRASHED = "Python Callback crashed during execution: "
ADD_FAILED = "[TaskManager Binding] Failed to add task to backend: "

_databases = itertools.count(1)


def fresh_redis_url(redis_server) -> str:
    """A URL on a database no other test of this module uses."""
    return f"{redis_server.url.rstrip('/')}/{next(_databases)}"


def database_of(url: str) -> int:
    return int(url.rsplit("/", 1)[1])


class Recorder:
    """A daemon callback that records each call and wakes waiters; can be told to raise."""

    def __init__(self, raise_with: BaseException | None = None, returns=None) -> None:
        self.calls: list[tuple] = []
        self.call_times: list[float] = []
        self.arrived = threading.Event()
        self.raise_with = raise_with
        self.returns = returns
        self._lock = threading.Lock()

    def __call__(self, *args):
        with self._lock:
            self.calls.append(args)
            self.call_times.append(time.monotonic())
        self.arrived.set()
        if self.raise_with is not None:
            raise self.raise_with
        return self.returns

    def wait(self) -> tuple:
        assert self.arrived.wait(WAIT_SECONDS), "the daemon never called the callback"
        return self.calls[0]


def wait_for_output(capfd, text: str, stream: str = "out", count: int = 1) -> str:
    """The captured output once `text` has shown up `count` times (status lines follow the callback).

    Reads the capture file through its own descriptor: capfd.readouterr() empties that file, and a
    line the daemon's thread writes while it does so would be lost.
    """
    assert capfd is not None  # the fixture redirects the descriptor read here
    descriptor = 1 if stream == "out" else 2
    seen = ""
    deadline = time.monotonic() + WAIT_SECONDS
    with open(f"/proc/self/fd/{descriptor}", "rb") as capture:
        while time.monotonic() < deadline:
            seen += capture.read().decode("utf-8", "replace")
            if seen.count(text) >= count:
                return seen
            time.sleep(0.05)
    pytest.fail(f"{text!r} never appeared {count} time(s); got {seen!r}")


def failed_records(redis_server, url: str) -> list[dict]:
    """The failure list of the database behind `url`, waiting until it is non-empty."""
    deadline = time.monotonic() + WAIT_SECONDS
    with RespClient("127.0.0.1", redis_server.port) as client:
        client.execute("SELECT", database_of(url))
        while time.monotonic() < deadline:
            records = client.execute("LRANGE", "agent:failed_tasks", 0, -1)
            if records:
                return [json.loads(record) for record in records]
            time.sleep(0.05)
    pytest.fail("no record reached agent:failed_tasks")


def test_signatures_and_export():
    assert _orvane.__all__[-1] == "TaskManager"
    assert TaskManager.__text_signature__ == "(redis_url=None)"
    assert TaskManager.start_daemon.__text_signature__ == "($self, callback)"
    assert TaskManager.add_tool_task.__text_signature__ == (
        "($self, tool_name, args_json, execute_at_iso=None, delay_in_seconds=None)")
    assert TaskManager.add_autonomous_task.__text_signature__ == (
        "($self, prompt, execute_at_iso=None, delay_in_seconds=None)")
    assert str(inspect.signature(TaskManager.add_tool_task)) == (
        "(self, /, tool_name, args_json, execute_at_iso=None, delay_in_seconds=None)")


def test_constructor_prints_the_backend_and_never_raises_for_a_bad_url(capfd):
    TaskManager()
    TaskManager("not a url at all")
    TaskManager(redis_url="redis://127.0.0.1:1/0")  # nothing listens there; contacted only later
    out = capfd.readouterr().out
    assert out.count("[TaskManager] 🟡 Warning: Redis not provided or failed. Using In-Memory backend") == 2
    assert out.count("[TaskManager] 🟢 Connected to Redis backend.") == 1


@pytest.mark.parametrize("call, parameter", [
    (lambda: TaskManager(5), "redis_url"),
    (lambda: TaskManager().add_tool_task(1, "{}", delay_in_seconds=0), "tool_name"),
    (lambda: TaskManager().add_tool_task("t", b"{}", delay_in_seconds=0), "args_json"),
    (lambda: TaskManager().add_tool_task("t", "{}", execute_at_iso=3), "execute_at_iso"),
    (lambda: TaskManager().add_autonomous_task("p", delay_in_seconds="5"), "delay_in_seconds"),
    (lambda: TaskManager().add_autonomous_task(None, delay_in_seconds=0), "prompt"),
])
def test_wrongly_typed_arguments_raise_type_error_naming_the_parameter(call, parameter):
    with pytest.raises(TypeError, match=f"'{parameter}'"):
        call()


def test_missing_argument_raises_type_error():
    with pytest.raises(TypeError):
        TaskManager().add_tool_task("only_a_name")
    with pytest.raises(TypeError):
        TaskManager().start_daemon()


@pytest.mark.parametrize("call, message", [
    # The JSON is checked before the time arguments.
    (lambda m: m.add_tool_task("t", "{not json"), "Invalid JSON argument: "),
    (lambda m: m.add_tool_task("t", "{}"), "Either 'execute_at' or 'delay_in_seconds' must be provided."),
    (lambda m: m.add_autonomous_task("p"), "Either 'execute_at' or 'delay_in_seconds' must be provided."),
    (lambda m: m.add_tool_task("t", "[]", execute_at_iso="2025-01-31T09:30:00"), "Invalid date format: "),
    (lambda m: m.add_autonomous_task("p", execute_at_iso="tomorrow"), "Invalid date format: "),
])
def test_refused_input_raises_value_error(call, message):
    with pytest.raises(ValueError) as raised:
        call(TaskManager())
    assert str(raised.value).startswith(message)


def test_invalid_json_message_carries_the_reader_description():
    with pytest.raises(ValueError) as raised:
        TaskManager().add_tool_task("t", "{not json", delay_in_seconds=0)
    assert str(raised.value).startswith("Invalid JSON argument: parse error")


@pytest.mark.parametrize("call, message", [
    (lambda m: m.add_autonomous_task("p", delay_in_seconds=9223372036854775807),
     "delay_in_seconds is out of range: 9223372036854775807 (at most 9223372036854775 seconds either way)"),
    (lambda m: m.add_tool_task("t", "{}", delay_in_seconds=-9223372036854775807),
     "delay_in_seconds is out of range: -9223372036854775807 (at most 9223372036854775 seconds either way)"),
    (lambda m: m.add_autonomous_task("p", delay_in_seconds=9223372036854775),
     "delay_in_seconds is out of range: 9223372036854775 seconds from now is past the last representable date"),
    (lambda m: m.add_autonomous_task("p", execute_at_iso="9999-12-31T23:59:59-00:01"), "Invalid date format: "),
    (lambda m: m.add_tool_task("t", "{}", execute_at_iso="0000-01-01T00:00:00+00:01"), "Invalid date format: "),
])
def test_out_of_range_time_raises_a_catchable_value_error(call, message):
    with pytest.raises(ValueError) as raised:
        call(TaskManager())
    assert str(raised.value).startswith(message)


def test_delay_beyond_int64_is_refused():
    with pytest.raises(OverflowError):
        TaskManager().add_autonomous_task("p", delay_in_seconds=2**63)


def test_send_report_reaches_the_callback_with_compact_sorted_args(capfd):
    manager = TaskManager()
    recorder = Recorder(returns="ignored value")
    assert manager.start_daemon(recorder) is None
    assert manager.add_tool_task("send_report", '{"to": "ops", "day": "mon"}', delay_in_seconds=0) is None
    task_id, kind, name, args = recorder.wait()
    assert (kind, name, args) == ("execute_tool", "send_report", '{"day":"mon","to":"ops"}')
    assert all(type(value) is str for value in (task_id, kind, name, args))
    assert len(task_id) == 36 and task_id[14] == "4"
    # The returned value is ignored and the task is recorded as completed.
    wait_for_output(capfd, f"[TaskManager] Task {task_id} completed.\n")


@pytest.mark.parametrize("args_json, compact", [("[1, 2,  3]", "[1,2,3]"), ("null", "null"), (' "x" ', '"x"')])
def test_any_json_value_is_handed_over_compactly(args_json, compact):
    manager = TaskManager()
    recorder = Recorder()
    manager.start_daemon(recorder)
    manager.add_tool_task("t", args_json, execute_at_iso="2000-01-01T00:00:00+02:00")
    assert recorder.wait()[1:] == ("execute_tool", "t", compact)


def test_autonomous_task_arrives_after_its_delay_with_an_empty_fourth_argument():
    manager = TaskManager()
    recorder = Recorder()
    manager.start_daemon(recorder)
    added_at = time.monotonic()
    manager.add_autonomous_task("write the weekly summary", delay_in_seconds=1)
    assert recorder.wait()[1:] == ("autonomous_goal", "write the weekly summary", "")
    assert recorder.call_times[0] - added_at >= 0.9


def test_raising_callback_fails_the_task_and_consumes_the_exception(capfd):
    manager = TaskManager()
    recorder = Recorder(raise_with=KeyError("missing thing"))
    manager.start_daemon(recorder)
    manager.add_autonomous_task("goal", delay_in_seconds=0)
    task_id = recorder.wait()[0]
    out = wait_for_output(capfd, f"[TaskManager] Task {task_id} failed: {CRASHED}")
    line = next(line for line in out.splitlines() if task_id in line and "failed" in line)
    assert "<class 'KeyError'>" in line and "KeyError('missing thing')" in line
    assert "<traceback object at" in line
    assert "Traceback" not in capfd.readouterr().err  # never printed by Python


def test_non_callable_callback_is_accepted_and_every_task_fails_with_type_error(capfd):
    manager = TaskManager()
    assert manager.start_daemon(42) is None
    manager.add_autonomous_task("first", delay_in_seconds=0)
    manager.add_tool_task("second", "{}", delay_in_seconds=0)
    out = wait_for_output(capfd, CRASHED, count=2)
    failures = [line for line in out.splitlines() if CRASHED in line]
    assert len(failures) == 2
    assert all("<class 'TypeError'>" in line and "not callable" in line for line in failures)


def test_in_process_managers_do_not_share_tasks():
    watched, other = TaskManager(), TaskManager()
    watcher, worker = Recorder(), Recorder()
    watched.start_daemon(watcher)
    other.start_daemon(worker)
    other.add_autonomous_task("only for other", delay_in_seconds=0)
    assert worker.wait()[2] == "only for other"
    # Had the maps been shared, the watched daemon would have met that task no later than this one.
    watched.add_autonomous_task("for watched", delay_in_seconds=0)
    watcher.wait()
    assert [call[2] for call in watcher.calls] == ["for watched"]
    assert [call[2] for call in worker.calls] == ["only for other"]


def test_redis_managers_on_one_url_share_the_queue_and_hand_out_each_task_once(redis_server):
    url = fresh_redis_url(redis_server)
    producer, consumer = TaskManager(url), TaskManager(url)
    recorder = Recorder()
    consumer.start_daemon(recorder)
    consumer.start_daemon(recorder)  # two loops on one queue still hand out each task once
    producer.add_tool_task("send_report", '{"to": "ops", "day": "mon"}', delay_in_seconds=0)
    assert recorder.wait()[1:] == ("execute_tool", "send_report", '{"day":"mon","to":"ops"}')
    # A marker due two seconds later: by its arrival both loops have made further passes.
    recorder.arrived.clear()
    producer.add_autonomous_task("marker", delay_in_seconds=2)
    recorder.wait()
    assert [call[2] for call in recorder.calls] == ["send_report", "marker"]
    with RespClient("127.0.0.1", redis_server.port) as client:
        client.execute("SELECT", database_of(url))
        assert client.execute("ZCARD", "agent:task_queue") == 0


def test_redis_failure_is_stored_in_the_failure_list(redis_server, capfd):
    url = fresh_redis_url(redis_server)
    manager = TaskManager(url)
    recorder = Recorder(raise_with=ValueError("report generator broke"))
    manager.start_daemon(recorder)
    manager.add_tool_task("send_report", '{"to": "ops"}', delay_in_seconds=0)
    task_id = recorder.wait()[0]
    [record] = failed_records(redis_server, url)
    assert record["id"] == task_id
    assert record["action"] == {"type": "ExecuteTool", "tool_name": "send_report", "args": {"to": "ops"}}
    failure = record["status"]["Failed"]
    assert failure.startswith(CRASHED)
    assert "<class 'ValueError'>" in failure and "ValueError('report generator broke')" in failure
    wait_for_output(capfd, f"[TaskManager] Task {task_id} failed: {CRASHED}")


def test_redis_down_at_add_time_raises_runtime_error(redis_server):
    url = fresh_redis_url(redis_server)
    redis_server.stop()
    try:
        manager = TaskManager(url)
        for add in (lambda: manager.add_autonomous_task("lost", delay_in_seconds=0),
                    lambda: manager.add_tool_task("lost", "{}", delay_in_seconds=0)):
            with pytest.raises(RuntimeError) as raised:
                add()
            assert str(raised.value).startswith(ADD_FAILED + "Failed to connect to Redis: ")
    finally:
        redis_server.start()


def test_add_returns_once_the_task_is_stored(redis_server):
    url = fresh_redis_url(redis_server)
    TaskManager(url).add_autonomous_task("later", delay_in_seconds=3600)
    with RespClient("127.0.0.1", redis_server.port) as client:
        client.execute("SELECT", database_of(url))
        assert client.execute("ZCARD", "agent:task_queue") == 1


def test_a_daemon_callback_can_queue_a_follow_up_task():
    manager = TaskManager()
    follow_up = Recorder()

    def first(task_id, kind, prompt, detail):
        if prompt == "first":
            manager.add_autonomous_task("second", delay_in_seconds=0)
        else:
            follow_up(task_id, kind, prompt, detail)

    manager.start_daemon(first)
    manager.add_autonomous_task("first", delay_in_seconds=0)
    assert follow_up.wait()[2] == "second"


def test_callback_that_cannot_get_a_thread_fails_the_task():
    child = start_child(FORBID_NEW_THREADS + """
import threading
import _orvane
manager = _orvane.TaskManager()
manager.start_daemon(print)  # the scheduler runtime's workers start here
forbid_new_threads()
manager.add_autonomous_task("goal", delay_in_seconds=0)
threading.Event().wait()
""")
    try:
        out = read_until(child, "Task thread panicked: ", timeout=WAIT_SECONDS)
    finally:
        child.kill()
        child.communicate()
    assert "failed: Task thread panicked: task cancelled: " in out, out
