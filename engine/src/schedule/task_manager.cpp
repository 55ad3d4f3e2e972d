// The storage operations of both backends: choosing the backend, queueing, acknowledging and
// recording outcomes.
#include "schedule/task_manager.hpp"

#include "util/text_template.hpp"
#include "util/console.hpp"

namespace orvane {
namespace {

constexpr std::string_view kRedisChosen = "[TaskManager] 🟢 Connected to Redis backend.\n";
constexpr std::string_view kInMemoryChosen =
    "[TaskManager] 🟡 Warning: Redis not provided or failed. Using In-Memory backend (Local/Dev Mode).\n";
constexpr std::string_view kQueuedInMemory = "[TaskManager] [InMemory] Task queued: {} (Time: {})\n";
constexpr std::string_view kQueuedInRedis = "[TaskManager] [Redis] Task queued: {} (Time: {})\n";
constexpr std::string_view kTaskCompleted = "[TaskManager] Task {} completed.\n";
constexpr std::string_view kTaskFailed = "[TaskManager] Task {} failed: {}\n";

constexpr std::string_view kNotRedis = "Not a Redis backend";
constexpr std::string_view kConnectFailed = "Failed to connect to Redis: {}";
constexpr std::string_view kSerializationError = "Serialization error: {}";
constexpr std::string_view kZaddError = "Redis ZADD error: {}";

}  // namespace

TaskManager TaskManager::create(std::optional<std::string> redis_url) {
  if (redis_url) {
    auto client = RedisClient::from_url(*redis_url);
    if (client.ok()) {
      console::out(kRedisChosen);
      return TaskManager(RedisBackend{std::string(kTaskQueueKey), std::string(kTaskProcessingKey),
                                      std::move(client).value()});
    }
  }
  console::out(kInMemoryChosen);
  return TaskManager(InMemoryBackend{std::make_shared<InMemoryTasks>()});
}

Task<Result<std::shared_ptr<RedisConnection>>> TaskManager::get_redis_conn() const {
  const RedisBackend* redis = redis_backend();
  if (redis == nullptr) co_return Err(std::string(kNotRedis));
  std::shared_ptr<RedisClient> client = redis->client;
  auto connection = co_await client->get_connection();
  if (!connection.ok()) co_return Err(fill_template(kConnectFailed, {connection.error()}));
  co_return std::move(connection).value();
}

Task<Status> TaskManager::add_task(ScheduledTask task) const {
  if (const InMemoryBackend* memory = in_memory_backend()) {
    std::shared_ptr<InMemoryTasks> tasks = memory->tasks;
    auto writer = co_await tasks->write();
    (*writer)[task.id] = task;
    console::out(fill_template(kQueuedInMemory, {task.id, task.execute_at.to_display()}));
    co_return Status{};
  }

  const RedisBackend& redis = *redis_backend();
  auto connection = co_await get_redis_conn();
  if (!connection.ok()) co_return Err(std::move(connection.error()));
  auto text = task.to_record_text();
  if (!text.ok()) co_return Err(fill_template(kSerializationError, {text.error()}));
  RedisCommand zadd{"ZADD", redis.queue_key, task.execute_at.epoch_seconds(), text.value()};
  auto reply = co_await connection.value()->command(std::move(zadd));
  if (!reply.ok()) co_return Err(fill_template(kZaddError, {reply.error()}));
  if (reply->is_error()) co_return Err(fill_template(kZaddError, {reply->text()}));
  console::out(fill_template(kQueuedInRedis, {task.id, task.execute_at.to_display()}));
  co_return Status{};
}

Task<void> TaskManager::ack_task(std::string raw_text) const {
  const RedisBackend* redis = redis_backend();
  if (redis == nullptr) co_return;
  RedisCommand zrem{"ZREM", redis->processing_key, raw_text};
  auto connection = co_await get_redis_conn();
  if (!connection.ok()) co_return;
  auto ignored = co_await connection.value()->command(std::move(zrem));
  (void)ignored;
}

Task<void> TaskManager::update_status(const ScheduledTask& task, TaskStatus status) const {
  const bool failed = status.kind() == TaskStatus::Kind::kFailed;
  if (const InMemoryBackend* memory = in_memory_backend()) {
    std::shared_ptr<InMemoryTasks> tasks = memory->tasks;
    auto writer = co_await tasks->write();
    if (auto found = writer->find(task.id); found != writer->end()) found->second.status = status;
  } else if (failed) {
    auto connection = co_await get_redis_conn();
    if (connection.ok()) {
      ScheduledTask copy = task;
      copy.status = TaskStatus::failed(status.failure_text());
      if (auto text = copy.to_record_text(); text.ok()) {
        RedisCommand rpush{"RPUSH", kFailedTasksKey, text.value()};
        auto ignored = co_await connection.value()->command(std::move(rpush));
        (void)ignored;
      }
    }
  }

  if (status.kind() == TaskStatus::Kind::kCompleted) console::out(fill_template(kTaskCompleted, {task.id}));
  if (failed) console::out(fill_template(kTaskFailed, {task.id, status.failure_text()}));
}

}  // namespace orvane
