// TaskManager: every method works on a copy of the core manager and only hands work to the
// scheduler runtime, so none of them waits on I/O; storage failures go to standard error.
#include "schedule.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "runtime/runtime.hpp"
#include "runtime/spawn.hpp"
#include "runtime_cell.hpp"
#include "schedule/scheduled_task.hpp"
#include "schedule/task_daemon.hpp"
#include "schedule/task_manager.hpp"
#include "util/console.hpp"
#include "util/json.hpp"

namespace orvane::py {
namespace {

constexpr const char* kRuntimeFailure = "Critical error: the async runtime could not be created: ";
constexpr const char* kInvalidJsonArgument = "Invalid JSON argument: {}";
constexpr const char* kAddFailedLine = "[TaskManager Binding] Failed to add task to backend: {}\n";
constexpr const char* kCallbackCrashed = "Python Callback crashed during execution: {}";
constexpr const char* kCallbackErrorRendering = "PyErr { type: {}, value: {}, traceback: {} }";
constexpr const char* kThreadPanicked = "Task thread panicked: {}";
constexpr const char* kExecuteToolKind = "execute_tool";
constexpr const char* kAutonomousGoalKind = "autonomous_goal";

RuntimeCell SHARED_RUNTIME(kRuntimeFailure);

using TaskManagerObject = Object<TaskManager>;

PyTypeObject* task_manager_class = nullptr;

// The scheduler runtime; the first call builds it, so the interpreter lock is let go meanwhile.
Runtime& scheduler_runtime() {
  GilRelease unlocked;
  return SHARED_RUNTIME.get();
}

// repr() of `object`, with a fixed text when repr itself fails.
std::string repr_of(PyObject* object) {
  PyObject* shown = PyObject_Repr(object);
  if (shown == nullptr) {
    PyErr_Clear();
    return "<unprintable object>";
  }
  Ref owned = Ref::steal(shown);
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(shown, &size);
  if (data == nullptr) {
    PyErr_Clear();
    return "<unprintable object>";
  }
  return std::string(data, static_cast<size_t>(size));
}

// The raised exception (taken and cleared) as the callback's failure text.
std::string take_callback_failure() {
  Ref raised = Ref::steal(PyErr_GetRaisedException());
  PyObject* traceback = PyException_GetTraceback(raised.get());
  std::string traceback_text = "None";
  if (traceback != nullptr) {
    Ref owned = Ref::steal(traceback);
    traceback_text = repr_of(traceback);
  }
  std::string rendering = fill(kCallbackErrorRendering, {repr_of(reinterpret_cast<PyObject*>(Py_TYPE(raised.get()))),
                                                         repr_of(raised.get()), traceback_text});
  return fill(kCallbackCrashed, {rendering});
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
  if (!outcome.ok()) co_return Err(fill(kThreadPanicked, {outcome.error()}));
  co_return std::move(outcome.value());
}

Task<void> store_task(TaskManager manager, ScheduledTask task) {
  Status stored = co_await manager.add_task(std::move(task));
  if (!stored.ok()) console::err(fill(kAddFailedLine, {stored.error()}));
}

// What both add methods do once their arguments are read: raise the task's own errors, else
// store it in a detached job, so the call returns without waiting for the backend.
void queue_task(const TaskManager& manager, Result<ScheduledTask, TaskTimeError> made) {
  if (!made.ok()) {
    const TaskTimeError& error = made.error();
    if (error.kind == TaskTimeError::Kind::kInternalFailure) throw Panic(error.message);
    raise(PyExc_ValueError, error.message);
  }
  Runtime& runtime = scheduler_runtime();
  spawn_detached(runtime.executor(), store_task(manager, std::move(made.value())));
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
      raise(PyExc_ValueError, fill(kInvalidJsonArgument, {json_error_text(error)}));
    }
    queue_task(TaskManagerObject::from(self)->value(),
               ScheduledTask::new_tool_execution(std::move(tool_name), std::move(value), std::move(execute_at), delay));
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
               ScheduledTask::new_autonomous(std::move(prompt), std::move(execute_at), delay));
    Py_RETURN_NONE;
  });
}

PyMethodDef methods[] = {
    {"start_daemon", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(start_daemon)),
     METH_FASTCALL | METH_KEYWORDS, "start_daemon($self, callback)\n--\n\n"},
    {"add_tool_task", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(add_tool_task)),
     METH_FASTCALL | METH_KEYWORDS,
     "add_tool_task($self, tool_name, args_json, execute_at_iso=None, delay_in_seconds=None)\n--\n\n"},
    {"add_autonomous_task", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(add_autonomous_task)),
     METH_FASTCALL | METH_KEYWORDS,
     "add_autonomous_task($self, prompt, execute_at_iso=None, delay_in_seconds=None)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>("TaskManager(redis_url=None)\n--\n\n")},
    {Py_tp_new, reinterpret_cast<void*>(task_manager_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(TaskManagerObject::dealloc)},
    {Py_tp_methods, methods},
    {0, nullptr},
};

PyType_Spec spec = {
    "_orvane.TaskManager",
    sizeof(TaskManagerObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    slots,
};

}  // namespace

PyTypeObject* task_manager_type() { return type_from_spec(task_manager_class, spec); }

}  // namespace orvane::py
