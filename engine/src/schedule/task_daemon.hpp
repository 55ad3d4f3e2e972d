// The task daemon: an endless loop that makes a pass each second, hands every due task to the
// caller's handler and records each outcome through its TaskManager.
#pragma once

#include <chrono>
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

// How often a daemon renews the claim of a task whose handler is still running. A claim left
// unrenewed for 300 s is taken for a dead daemon's and queued again, so the period stays well
// inside that; tests shorten it.
struct ClaimRenewal {
  std::chrono::steady_clock::duration period = std::chrono::seconds(60);
};

// Starts an endless daemon loop on `executor` (a pass each second; each due task's handler runs
// in a detached job there, which renews the task's claim while the handler runs) and returns at
// once. There is no stop; every call adds a loop.
void start_task_daemon(Executor executor, TaskManager manager, TaskHandler handler, ClaimRenewal renewal = {});
// As above, on the runtime current for the caller (Runtime::current()). Fails with
// "No runtime is current for the caller" when there is none.
Status start_task_daemon(TaskManager manager, TaskHandler handler);

}  // namespace orvane
