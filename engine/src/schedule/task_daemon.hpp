// The task daemon: an endless loop that makes a pass each second, hands every due task to the
// caller's handler and records each outcome through its TaskManager.
#pragma once

#include <functional>

#include "runtime/asio.hpp"
#include "schedule/scheduled_task.hpp"
#include "schedule/task_manager.hpp"
#include "util/result.hpp"

namespace orvane {

// Decides what a due task means. Called once per due task, from the daemon loop on a runtime
// worker, with a copy of the task; returns the pending operation (not started by the call), which
// the task's job awaits on the same runtime. Success records the task Completed, an error text
// records it Failed with that text. The daemon shares one handler between the loop and every job
// for the rest of the process, so it must be callable from any thread and its state must stay
// valid that long (a coroutine lambda's captures live in this object and outlive every job).
using TaskHandler = std::function<Task<Status>(ScheduledTask)>;

// Starts an endless daemon loop on `executor` (a pass each second; each due task's handler runs
// in a detached job there) and returns at once. There is no stop; every call adds a loop.
void start_task_daemon(Executor executor, TaskManager manager, TaskHandler handler);
// As above, on the runtime current for the caller (Runtime::current()). Fails with
// "No runtime is current for the caller" when there is none.
Status start_task_daemon(TaskManager manager, TaskHandler handler);

}  // namespace orvane
