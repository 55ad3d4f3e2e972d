// TaskManager: the scheduler's storage front. Chosen once at construction, tasks live either in
// Redis (a sorted-set queue, a processing set and a failure list) or in an in-process map; the
// daemon's half (get_due_tasks, start_daemon) is in task_daemon.cpp.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "net/redis_client.hpp"
#include "runtime/asio.hpp"
#include "runtime/rw_lock.hpp"
#include "schedule/scheduled_task.hpp"
#include "schedule/task_daemon.hpp"
#include "util/result.hpp"

namespace orvane {

// Redis keys of the scheduler.
inline constexpr std::string_view kTaskQueueKey = "agent:task_queue";            // due time -> record text
inline constexpr std::string_view kTaskProcessingKey = "agent:task_processing";  // claim time -> record text
inline constexpr std::string_view kFailedTasksKey = "agent:failed_tasks";        // list of Failed copies

// The in-process task map, by task id. Entries are never removed.
using InMemoryTasks = RwLocked<std::unordered_map<std::string, ScheduledTask>>;

// A cheap copyable handle on one backend: copies share the Redis client (and so its one
// multiplexed connection) or the in-process map. Safe for concurrent use from any number of
// threads and coroutines; every operation works on shared state only. An operation uses the
// object it was called on until it finishes, so keep that object alive while awaiting (the
// daemon and its jobs work on copies of their own).
class TaskManager {
 public:
  struct RedisBackend {
    std::string queue_key;
    std::string processing_key;
    std::shared_ptr<RedisClient> client;  // parsed settings and the connection cell
  };
  struct InMemoryBackend {
    std::shared_ptr<InMemoryTasks> tasks;
  };

  // A Redis backend when `redis_url` parses as a Redis URL (the server is not contacted), else
  // the in-process backend; prints which one on standard output. Never fails.
  static TaskManager create(std::optional<std::string> redis_url);

  // Stores a new Pending task. Redis: ZADD to the queue with the due time's epoch seconds as
  // score. Errors: "Failed to connect to Redis: {}", "Serialization error: {}",
  // "Redis ZADD error: {}". The in-process backend always succeeds.
  Task<Status> add_task(ScheduledTask task) const;

  // Removes a claimed task from the processing set, by the text read back from Redis. Does
  // nothing for the in-process backend; ignores every failure.
  Task<void> ack_task(std::string raw_text) const;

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

  // Starts an endless daemon loop on `executor` (a pass each second; each due task's handler
  // runs in a detached job there) and returns at once. There is no stop; every call adds a loop.
  static void start_daemon(Executor executor, TaskManager manager, TaskHandler handler);
  // As above, on the runtime current for the caller (Runtime::current()). Fails with
  // "No runtime is current for the caller" when there is none.
  static Status start_daemon(TaskManager manager, TaskHandler handler);

  // The backend: exactly one of these is set.
  const RedisBackend* redis_backend() const { return std::get_if<RedisBackend>(&backend_); }
  const InMemoryBackend* in_memory_backend() const { return std::get_if<InMemoryBackend>(&backend_); }

 private:
  explicit TaskManager(std::variant<RedisBackend, InMemoryBackend> backend) : backend_(std::move(backend)) {}

  Task<std::vector<DueTask>> claim_due_redis_tasks(const RedisBackend& redis) const;
  Task<std::vector<DueTask>> take_due_in_memory_tasks(const InMemoryBackend& memory) const;

  std::variant<RedisBackend, InMemoryBackend> backend_;
};

}  // namespace orvane
