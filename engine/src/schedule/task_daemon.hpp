// What the task daemon hands out and to whom: the handler a caller supplies, and the due task
// (record plus the exact text claimed from Redis). The loop itself, and the pass that collects due
// tasks, are TaskManager::start_daemon and TaskManager::get_due_tasks (task_daemon.cpp).
#pragma once

#include <functional>
#include <string>

#include "runtime/asio.hpp"
#include "schedule/scheduled_task.hpp"
#include "util/result.hpp"

namespace orvane {

// Decides what a due task means. Called once per due task, from the daemon loop on a runtime
// worker, with a copy of the task; returns the pending operation (not started by the call), which
// the task's job awaits on the same runtime. Success records the task Completed, an error text
// records it Failed with that text. The daemon shares one handler between the loop and every job
// for the rest of the process, so it must be callable from any thread and its state must stay
// valid that long (a coroutine lambda's captures live in this object and outlive every job).
using TaskHandler = std::function<Task<Status>(ScheduledTask)>;

// One task of a pass. `raw_text` is the member exactly as the claim script returned it (what
// ack_task later removes); it is empty for in-process tasks.
struct DueTask {
  ScheduledTask task;
  std::string raw_text;
};

}  // namespace orvane
