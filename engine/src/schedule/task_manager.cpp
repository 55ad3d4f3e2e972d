// Choosing the backend, and what both backends share: outcome lines and due-time order.
#include "schedule/task_manager.hpp"

#include <algorithm>

#include "util/console.hpp"
#include "util/text_template.hpp"

namespace orvane {
namespace {

// Wraps the error in a coroutine that finishes at once, so both branches of get_redis_conn return
// the same awaitable type.
Task<Result<std::shared_ptr<RedisConnection>>> not_redis() { co_return Err("Not a Redis backend"); }

}  // namespace

TaskManager TaskManager::create(std::optional<std::string> redis_url) {
  if (redis_url) {
    auto client = RedisClient::from_url(*redis_url);
    // A URL that fails to parse is not reported; it falls through to the in-process backend just
    // as an absent one does.
    if (client.ok()) {
      console::out("[TaskManager] 🟢 Connected to Redis backend.\n");
      return TaskManager(std::make_shared<RedisTaskBackend>(std::move(client).value()));
    }
  }
  console::out("[TaskManager] 🟡 Warning: Redis not provided or failed. Using In-Memory backend (Local/Dev Mode).\n");
  return TaskManager(std::make_shared<InMemoryTaskBackend>());
}

Task<Result<std::shared_ptr<RedisConnection>>> TaskManager::get_redis_conn() const {
  // redis_backend() is null for the in-process backend, which sends the call to not_redis.
  if (RedisTaskBackend* redis = redis_backend()) return redis->connection();
  return not_redis();
}

Task<void> TaskManager::update_status(const ScheduledTask& task, TaskStatus status) const {
  // The outcome is stored before its line is printed; Pending and InProgress statuses are stored
  // but print nothing.
  co_await backend_->store_outcome(task, status);
  if (status.kind() == TaskStatus::Kind::kCompleted) {
    console::out(fill_template("[TaskManager] Task {} completed.\n", {task.id}));
  }
  if (status.kind() == TaskStatus::Kind::kFailed) {
    console::out(fill_template("[TaskManager] Task {} failed: {}\n", {task.id, status.failure_text()}));
  }
}

Task<std::vector<DueTask>> TaskManager::get_due_tasks() const {
  std::vector<DueTask> due = co_await backend_->claim_due_tasks();
  // Earliest due first; the stable sort keeps the backend's claim order among tasks with equal due
  // times.
  std::stable_sort(due.begin(), due.end(),
                   [](const DueTask& a, const DueTask& b) { return a.task.execute_at < b.task.execute_at; });
  co_return due;
}

}  // namespace orvane
