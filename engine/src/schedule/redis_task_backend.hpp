// RedisTaskBackend: tasks in Redis, shared by every daemon that uses the same server and
// database. A sorted-set queue scored by due time, a processing set scored by claim time, and a
// list of failure copies; the stored record text is a queued task's identity.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "net/redis_client.hpp"
#include "schedule/task_backend.hpp"

namespace orvane {

// Redis keys of the scheduler.
inline constexpr std::string_view kTaskQueueKey = "agent:task_queue";            // due time -> record text
inline constexpr std::string_view kTaskProcessingKey = "agent:task_processing";  // claim time -> record text
inline constexpr std::string_view kFailedTasksKey = "agent:failed_tasks";        // list of Failed copies

class RedisTaskBackend final : public TaskBackend {
 public:
  // `client` holds the parsed settings and the one multiplexed connection, opened on first use.
  explicit RedisTaskBackend(std::shared_ptr<RedisClient> client);

  // ZADD to the queue with the due time's epoch seconds as score. Errors: "Failed to connect to
  // Redis: {}", "Serialization error: {}", "Redis ZADD error: {}".
  Task<Status> add_task(ScheduledTask task) override;
  // ZREM from the processing set.
  Task<void> ack_task(std::string raw_text) override;
  // ZADD XX to the processing set with the current epoch seconds: the claim time moves on, and a
  // member already acknowledged is not added back.
  Task<void> renew_claim(std::string raw_text) override;
  // Keeps only Failed, as a copy of the record pushed to the failure list.
  Task<void> store_outcome(const ScheduledTask& task, const TaskStatus& status) override;
  // Re-queues zombies (claimed 300 or more seconds ago), then claims due tasks one atomic script
  // call each. An unreadable record is acknowledged and dropped, reported nowhere.
  Task<std::vector<DueTask>> claim_due_tasks() override;

  // The shared connection, opened on first use. Error: "Failed to connect to Redis: {}".
  Task<Result<std::shared_ptr<RedisConnection>>> connection();

  const std::string& queue_key() const { return queue_key_; }
  const std::string& processing_key() const { return processing_key_; }

 private:
  std::string queue_key_;
  std::string processing_key_;
  std::shared_ptr<RedisClient> client_;
};

}  // namespace orvane
