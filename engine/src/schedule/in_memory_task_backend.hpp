// InMemoryTaskBackend: tasks in a map of this process, by id, for local use without Redis.
#pragma once

#include <string>
#include <unordered_map>

#include "runtime/rw_lock.hpp"
#include "schedule/task_backend.hpp"

namespace orvane {

// The in-process task map, by task id. Entries are never removed.
using InMemoryTasks = RwLocked<std::unordered_map<std::string, ScheduledTask>>;

class InMemoryTaskBackend final : public TaskBackend {
 public:
  // Stores under the task's id (replacing a task of that id); always succeeds.
  Task<Status> add_task(ScheduledTask task) override;
  // Nothing to remove: a taken task stays in the map with its status.
  Task<void> ack_task(std::string raw_text) override;
  // Nothing to renew: an in-process claim lives as long as its process.
  Task<void> renew_claim(std::string raw_text) override;
  // Sets the stored status; unknown ids are ignored.
  Task<void> store_outcome(const ScheduledTask& task, const TaskStatus& status) override;
  // Marks every Pending task that is due InProgress and returns it.
  Task<std::vector<DueTask>> claim_due_tasks() override;

  // The map itself, for reading stored statuses.
  InMemoryTasks& tasks() { return tasks_; }

 private:
  InMemoryTasks tasks_;
};

}  // namespace orvane
