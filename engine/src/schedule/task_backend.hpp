// TaskBackend: where scheduled tasks are kept and how a daemon pass claims the due ones. One
// implementation per store (Redis, in process); TaskManager chooses one and adds what both share.
#pragma once

#include <string>
#include <vector>

#include "runtime/asio.hpp"
#include "schedule/scheduled_task.hpp"
#include "util/result.hpp"

namespace orvane {

// One task of a pass. `raw_text` is the stored text exactly as it was claimed (what ack_task later
// removes); it is empty for in-process tasks.
struct DueTask {
  ScheduledTask task;
  std::string raw_text;
};

// Safe for concurrent use from any number of threads and coroutines. An operation uses the
// backend it was called on until it finishes, so keep the backend alive while awaiting.
class TaskBackend {
 public:
  virtual ~TaskBackend() = default;

  // Stores a new Pending task and prints its "Task queued" line.
  virtual Task<Status> add_task(ScheduledTask task) = 0;

  // Removes a claimed task by its claimed text. Ignores every failure.
  virtual Task<void> ack_task(std::string raw_text) = 0;

  // Tells the store that the claimed task (by its claimed text) is still being handled, so that
  // it is not taken for abandoned; does nothing once the task is acknowledged. Ignores every failure.
  virtual Task<void> renew_claim(std::string raw_text) = 0;

  // Keeps what the store keeps of an outcome. Never fails.
  virtual Task<void> store_outcome(const ScheduledTask& task, const TaskStatus& status) = 0;

  // Claims every due task, in no particular order. Never fails: a pass that cannot reach the
  // store is empty.
  virtual Task<std::vector<DueTask>> claim_due_tasks() = 0;
};

}  // namespace orvane
