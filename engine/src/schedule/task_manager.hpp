// TaskManager: the scheduler's storage front. Chosen once at construction, tasks live either in
// Redis or in an in-process map (one TaskBackend each); the manager adds what both share: the
// outcome lines and the due-time order of a pass.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "net/redis_client.hpp"
#include "runtime/asio.hpp"
#include "schedule/in_memory_task_backend.hpp"
#include "schedule/redis_task_backend.hpp"
#include "schedule/scheduled_task.hpp"
#include "schedule/task_backend.hpp"
#include "util/result.hpp"

namespace orvane {

// A cheap copyable handle on one backend: copies share it, and so the Redis client (with its one
// multiplexed connection) or the in-process map. Safe for concurrent use from any number of
// threads and coroutines; every operation works on shared state only. An operation uses the
// object it was called on until it finishes, so keep that object alive while awaiting (the
// daemon and its jobs work on copies of their own).
class TaskManager {
 public:
  // A Redis backend when `redis_url` parses as a Redis URL (the server is not contacted), else
  // the in-process backend; prints which one on standard output. Never fails.
  static TaskManager create(std::optional<std::string> redis_url);

  // Stores a new Pending task. Redis: ZADD to the queue with the due time's epoch seconds as
  // score. Errors: "Failed to connect to Redis: {}", "Serialization error: {}",
  // "Redis ZADD error: {}". The in-process backend always succeeds.
  Task<Status> add_task(ScheduledTask task) const { return backend_->add_task(std::move(task)); }

  // Removes a claimed task from the processing set, by the text read back from Redis. Does
  // nothing for the in-process backend; ignores every failure.
  Task<void> ack_task(std::string raw_text) const { return backend_->ack_task(std::move(raw_text)); }

  // Marks a claimed task as still being handled, so that the zombie check of any daemon leaves it
  // alone (Redis: its claim time in the processing set becomes now). Does nothing for the
  // in-process backend or once the task is acknowledged; ignores every failure.
  Task<void> renew_claim(std::string raw_text) const { return backend_->renew_claim(std::move(raw_text)); }

  // Records an outcome and prints the completed/failed line. Redis stores only Failed, as a copy
  // pushed to the failure list; the in-process backend sets the stored status (unknown ids are
  // ignored). Never fails.
  Task<void> update_status(const ScheduledTask& task, TaskStatus status) const;

  // A handle on the shared connection, opened on first use. Errors: "Not a Redis backend",
  // "Failed to connect to Redis: {}".
  Task<Result<std::shared_ptr<RedisConnection>>> get_redis_conn() const;

  // One daemon pass: claims every due task (Redis: after re-queueing zombies claimed 300 or more
  // seconds ago; in-process: marks them InProgress) and returns them earliest due first. Never
  // fails: a pass without a connection is empty.
  Task<std::vector<DueTask>> get_due_tasks() const;

  // The backend, by kind: exactly one of these is set.
  RedisTaskBackend* redis_backend() const { return dynamic_cast<RedisTaskBackend*>(backend_.get()); }
  InMemoryTaskBackend* in_memory_backend() const { return dynamic_cast<InMemoryTaskBackend*>(backend_.get()); }

 private:
  explicit TaskManager(std::shared_ptr<TaskBackend> backend) : backend_(std::move(backend)) {}

  std::shared_ptr<TaskBackend> backend_;
};

}  // namespace orvane
