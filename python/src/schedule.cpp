// TaskManager: every method works on a copy of the core manager and hands work to the scheduler
// runtime. The add methods wait (without the interpreter lock) until the backend has stored the
// task, so a task that cannot be stored raises instead of being lost.
#include "schedule.hpp"

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "runtime/runtime.hpp"
#include "runtime/spawn.hpp"
#include "run_wait.hpp"
#include "runtime_cell.hpp"
#include "schedule/scheduled_task.hpp"
#include "schedule/task_daemon.hpp"
#include "schedule/task_manager.hpp"
#include "util/json.hpp"
#include "util/text_template.hpp"

namespace orvane::py {
namespace {

constexpr const char* kRuntimeFailure = "Critical error: the async runtime could not be created: ";
constexpr const char* kInvalidJsonArgument = "Invalid JSON argument: {}";
constexpr const char* kAddFailed = "[TaskManager Binding] Failed to add task to backend: {}";
constexpr const char* kDelayOutOfRange =
    "delay_in_seconds is out of range: {} (at most 9223372036854775 seconds either way)";
constexpr const char* kDueTimeOutOfRange =
    "delay_in_seconds is out of range: {} seconds from now is past the last representable date";
constexpr const char* kCallbackCrashed = "Python Callback crashed during execution: {}";
constexpr const char* kCallbackErrorRendering = "PyErr { type: {}, value: {}, traceback: {} }";
constexpr const char* kThreadPanicked = "Task thread panicked: {}";
constexpr const char* kExecuteToolKind = "execute_tool";
constexpr const char* kAutonomousGoalKind = "autonomous_goal";
constexpr const char* kUnprintable = "<unprintable object>";

RuntimeCell SHARED_RUNTIME(kRuntimeFailure);

using TaskManagerObject = Object<TaskManager>;

// The scheduler runtime; the first call builds it, so the interpreter lock is let go meanwhile.
Runtime& scheduler_runtime() {
  GilRelease unlocked;
  return SHARED_RUNTIME.get();
}

// repr() of `object`, with a fixed text when repr itself fails.
std::string repr_of(PyObject* object) { return repr_or(object, kUnprintable); }

// The raised exception (taken and cleared) as the callback's failure text.
std::string take_callback_failure() {
  Ref raised = Ref::steal(PyErr_GetRaisedException());
  PyObject* traceback = PyException_GetTraceback(raised.get());
  std::string traceback_text = "None";
  if (traceback != nullptr) {
    Ref owned = Ref::steal(traceback);
    traceback_text = repr_of(traceback);
  }
  std::string type_text = repr_of(reinterpret_cast<PyObject*>(Py_TYPE(raised.get())));
  std::string rendering = fill_template(kCallbackErrorRendering, {type_text, repr_of(raised.get()), traceback_text});
  return fill_template(kCallbackCrashed, {rendering});
}

// One callback call on a blocking-pool thread: the four positional str arguments of the task.
Status call_callback(PyObject* callback, const ScheduledTask& task) {
  GilGuard gil;
  try {
    Ref id = text_object(task.id);
    Ref kind;
    Ref subject;
    Ref detail;
    if (const auto* tool = std::get_if<ExecuteTool>(&task.action)) {
      kind = text_object(kExecuteToolKind);
      subject = text_object(tool->tool_name);
      detail = text_object(dump_compact(tool->args));
    } else {
      const auto& goal = std::get<AutonomousGoal>(task.action);
      kind = text_object(kAutonomousGoalKind);
      subject = text_object(goal.prompt);
      detail = text_object("");
    }
    Ref arguments = Ref::steal(PyTuple_Pack(4, id.get(), kind.get(), subject.get(), detail.get()));
    PyObject* returned = PyObject_Call(callback, arguments.get(), nullptr);
    if (returned == nullptr) return Err(take_callback_failure());
    Ref discarded = Ref::steal(returned);
    return {};
  } catch (...) {
    // Only allocation failures get here; the pool reports them as a failed job.
    PyErr_Clear();
    throw;
  }
}

// The daemon's handler body for one task. Takes its state as parameters: a coroutine must not
// rely on a closure's captures.
Task<Status> handle_task(std::shared_ptr<DetachedRef> callback, ScheduledTask task) {
  Runtime& runtime = SHARED_RUNTIME.get();  // built by start_daemon before any task arrives
  // The frame outlives the job, so raw pointers are enough inside the hand-off.
  PyObject* function = callback->get();
  const ScheduledTask* due = &task;
  Result<Status> outcome = co_await runtime.blocking_pool().run([function, due] { return call_callback(function, *due); });
  if (!outcome.ok()) co_return Err(fill_template(kThreadPanicked, {outcome.error()}));
  co_return std::move(outcome.value());
}

Task<Status> store_task(TaskManager manager, ScheduledTask task) { co_return co_await manager.add_task(std::move(task)); }

// What both add methods do once their arguments are read: raise the task's own errors (all of
// them caused by the caller's input, so ValueError), else store it and raise RuntimeError when
// the backend cannot. The store runs as a run on the scheduler's workers and is waited for like
// every blocking call (run_wait.hpp), so a tool or daemon callback may queue tasks too and
// Ctrl-C ends the wait.
void queue_task(const TaskManager& manager, Result<ScheduledTask, TaskTimeError> made,
                std::optional<int64_t> delay) {
  if (!made.ok()) {
    const TaskTimeError& error = made.error();
    if (error.kind == TaskTimeError::Kind::kInvalidInput) raise(PyExc_ValueError, error.message);
    std::string delay_text = std::to_string(delay.value_or(0));  // only a delay fails this way
    const char* text = error.message == kDelayOutOfBoundsFailure ? kDelayOutOfRange : kDueTimeOutOfRange;
    raise(PyExc_ValueError, fill_template(text, {delay_text}));
  }
  Runtime& runtime = scheduler_runtime();
  Status outcome = run_and_wait<Status>(
      runtime, [&](RunEvents&) { return store_task(manager, std::move(made.value())); });
  if (!outcome.ok()) raise(PyExc_RuntimeError, fill_template(kAddFailed, {outcome.error()}));
}

std::optional<int64_t> optional_delay(PyObject* value, const char* name) {
  if (value == nullptr || value == Py_None) return std::nullopt;
  return to_signed(value, name);
}

PyObject* task_manager_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return entry([&] {
    Arguments arguments("TaskManager.__new__", {"redis_url"}, 0);
    arguments.parse(args, kwargs);
    std::optional<std::string> redis_url = to_optional_text(arguments[0], "redis_url");
    return TaskManagerObject::create(type, TaskManager::create(std::move(redis_url))).release();
  });
}

PyObject* start_daemon(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return entry([&] {
    Arguments arguments("TaskManager.start_daemon", {"callback"}, 1);
    arguments.parse(args, nargs, kwnames);
    auto callback = std::make_shared<DetachedRef>(arguments[0]);
    TaskManager manager = TaskManagerObject::from(self)->value();
    Runtime& runtime = scheduler_runtime();
    TaskHandler handler = [callback](ScheduledTask task) { return handle_task(callback, std::move(task)); };
    start_task_daemon(runtime.executor(), std::move(manager), std::move(handler));
    Py_RETURN_NONE;
  });
}

PyObject* add_tool_task(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return entry([&] {
    Arguments arguments("TaskManager.add_tool_task",
                        {"tool_name", "args_json", "execute_at_iso", "delay_in_seconds"}, 2);
    arguments.parse(args, nargs, kwnames);
    std::string tool_name = to_text(arguments[0], "tool_name");
    std::string args_json = to_text(arguments[1], "args_json");
    std::optional<std::string> execute_at = to_optional_text(arguments[2], "execute_at_iso");
    std::optional<int64_t> delay = optional_delay(arguments[3], "delay_in_seconds");
    Json value;
    try {
      value = parse_json_limited(args_json);
    } catch (const Json::exception& error) {
      raise(PyExc_ValueError, fill_template(kInvalidJsonArgument, {json_error_text(error)}));
    }
    queue_task(TaskManagerObject::from(self)->value(),
               ScheduledTask::new_tool_execution(std::move(tool_name), std::move(value), std::move(execute_at), delay),
               delay);
    Py_RETURN_NONE;
  });
}

PyObject* add_autonomous_task(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return entry([&] {
    Arguments arguments("TaskManager.add_autonomous_task", {"prompt", "execute_at_iso", "delay_in_seconds"}, 1);
    arguments.parse(args, nargs, kwnames);
    std::string prompt = to_text(arguments[0], "prompt");
    std::optional<std::string> execute_at = to_optional_text(arguments[1], "execute_at_iso");
    std::optional<int64_t> delay = optional_delay(arguments[2], "delay_in_seconds");
    queue_task(TaskManagerObject::from(self)->value(),
               ScheduledTask::new_autonomous(std::move(prompt), std::move(execute_at), delay), delay);
    Py_RETURN_NONE;
  });
}

PyMethodDef methods[] = {
    {"start_daemon", as_method(start_daemon), METH_FASTCALL | METH_KEYWORDS, "start_daemon($self, callback)\n--\n\n"},
    {"add_tool_task", as_method(add_tool_task), METH_FASTCALL | METH_KEYWORDS,
     "add_tool_task($self, tool_name, args_json, execute_at_iso=None, delay_in_seconds=None)\n--\n\n"},
    {"add_autonomous_task", as_method(add_autonomous_task), METH_FASTCALL | METH_KEYWORDS,
     "add_autonomous_task($self, prompt, execute_at_iso=None, delay_in_seconds=None)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

BindingClass<TaskManager> task_manager_class("_orvane.TaskManager", "TaskManager(redis_url=None)\n--\n\n",
                                             task_manager_new, methods);

}  // namespace

PyTypeObject* task_manager_type() { return task_manager_class.type(); }

}  // namespace orvane::py
