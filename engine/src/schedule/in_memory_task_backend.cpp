/*
 * Keeps tasks in a locked in-process map. add_task stores and logs, claim_due_tasks flips due
 * Pending tasks to InProgress, and store_outcome updates the status. Acknowledging and renewing do
 * nothing.
 */
#include "schedule/in_memory_task_backend.hpp"

#include "util/console.hpp"
#include "util/text_template.hpp"

namespace orvane {
namespace {

constexpr std::string_view kQueuedInMemory = "[TaskManager] [InMemory] Task queued: {} (Time: {})\n";

}  // namespace

Task<Status> InMemoryTaskBackend::add_task(ScheduledTask task) {
  auto writer = co_await tasks_.write();
  (*writer)[task.id] = task;
  console::out(fill_template(kQueuedInMemory, {task.id, task.execute_at.to_display()}));
  co_return Status{};
}

Task<void> InMemoryTaskBackend::ack_task(std::string) { co_return; }

Task<void> InMemoryTaskBackend::renew_claim(std::string) { co_return; }

Task<void> InMemoryTaskBackend::store_outcome(const ScheduledTask& task, const TaskStatus& status) {
  auto writer = co_await tasks_.write();
  if (auto found = writer->find(task.id); found != writer->end()) found->second.status = status;
}

Task<std::vector<DueTask>> InMemoryTaskBackend::claim_due_tasks() {
  const Timestamp now = Timestamp::now();
  std::vector<DueTask> due;
  // The write lock is held for the whole scan, so two concurrent claims cannot both take one task:
  // the first marks it InProgress and the second skips it as no longer Pending.
  auto writer = co_await tasks_.write();
  for (auto& [id, task] : *writer) {
    if (task.status.kind() != TaskStatus::Kind::kPending || task.execute_at > now) continue;
    task.status = TaskStatus::in_progress();
    due.push_back(DueTask{task, std::string()});
  }
  co_return due;
}

}  // namespace orvane
