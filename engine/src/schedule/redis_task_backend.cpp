#include "schedule/redis_task_backend.hpp"

#include <algorithm>

#include "schedule/claim_script.hpp"
#include "util/console.hpp"
#include "util/text_template.hpp"

namespace orvane {
namespace {

constexpr std::string_view kZaddError = "Redis ZADD error: {}";

// A claimed task still unacknowledged this long is presumed lost with its daemon.
constexpr int64_t kZombieAfterSeconds = 300;
// Most claim script invocations sent in one pipelined write.
constexpr size_t kMaxClaimRound = 128;

// Moves members claimed `kZombieAfterSeconds` or more ago back into the queue. Only the caller
// whose ZREM removed a member re-queues it, so two daemons cannot both do it.
Task<void> requeue_zombies(std::shared_ptr<RedisConnection> connection, std::string queue_key,
                           std::string processing_key, int64_t now) {
  RedisCommand stale_query{"ZRANGEBYSCORE", processing_key, int64_t{0}, now - kZombieAfterSeconds};
  auto stale = co_await connection->command(std::move(stale_query));
  if (!stale.ok() || !stale->is_array()) co_return;
  for (const RedisReply& member : stale->elements()) {
    RedisCommand zrem{"ZREM", processing_key, member.text()};
    auto removed = co_await connection->command(std::move(zrem));
    if (!removed.ok() || !removed->is_integer() || removed->as_integer() < 1) continue;
    console::out("[TaskManager] 🧟 Zombie task detected! Re-queueing for retry.\n");
    RedisCommand requeue{"ZADD", queue_key, now, member.text()};
    auto ignored = co_await connection->command(std::move(requeue));
    (void)ignored;
  }
}

// The outcome of one pipelined round of claim script invocations.
struct ClaimRound {
  std::vector<std::string> members;  // claimed, in claim order
  bool exhausted = false;            // a nil, a failure or a refusal: claiming stops
  bool script_missing = false;       // the server answered NOSCRIPT
};

// Invokes the claim script `count` times in one pipelined write. Each invocation is atomic and
// claims at most one task, so sending several at once only saves round trips: once nothing is due
// the rest answer nil. Every member returned is claimed and must be handed on.
Task<ClaimRound> claim_round(std::shared_ptr<RedisConnection> connection, std::string queue_key,
                             std::string processing_key, int64_t now, size_t count) {
  std::vector<RedisCommand> invocations;
  invocations.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    invocations.push_back(RedisCommand{"EVALSHA", kClaimScriptSha1, 2, queue_key, processing_key, now, now});
  }
  ClaimRound round;
  auto replies = co_await connection->pipeline(std::move(invocations));
  if (!replies.ok()) {
    round.exhausted = true;
    co_return round;
  }
  for (const RedisReply& reply : replies.value()) {
    if (reply.is_bulk()) {
      round.members.push_back(reply.text());
      continue;
    }
    round.exhausted = true;
    if (reply.is_error() && std::string_view(reply.text()).starts_with("NOSCRIPT")) round.script_missing = true;
  }
  co_return round;
}

Task<bool> load_claim_script(std::shared_ptr<RedisConnection> connection) {
  RedisCommand load{"SCRIPT", "LOAD", kClaimScript};
  auto loaded = co_await connection->command(std::move(load));
  co_return loaded.ok() && !loaded->is_error();
}

}  // namespace

RedisTaskBackend::RedisTaskBackend(std::shared_ptr<RedisClient> client)
    : queue_key_(kTaskQueueKey), processing_key_(kTaskProcessingKey), client_(std::move(client)) {}

Task<Result<std::shared_ptr<RedisConnection>>> RedisTaskBackend::connection() {
  co_return co_await client_->get_connection("Failed to connect to Redis: {}");
}

Task<Status> RedisTaskBackend::add_task(ScheduledTask task) {
  auto connection = co_await this->connection();
  if (!connection.ok()) co_return Err(std::move(connection.error()));
  auto text = task.to_record_text();
  if (!text.ok()) co_return Err(fill_template("Serialization error: {}", {text.error()}));
  RedisCommand zadd{"ZADD", queue_key_, task.execute_at.epoch_seconds(), text.value()};
  auto reply = co_await connection.value()->command(std::move(zadd));
  if (!reply.ok()) co_return Err(fill_template(kZaddError, {reply.error()}));
  if (reply->is_error()) co_return Err(fill_template(kZaddError, {reply->text()}));
  console::out(
      fill_template("[TaskManager] [Redis] Task queued: {} (Time: {})\n", {task.id, task.execute_at.to_display()}));
  co_return Status{};
}

Task<void> RedisTaskBackend::ack_task(std::string raw_text) {
  RedisCommand zrem{"ZREM", processing_key_, raw_text};
  auto connection = co_await this->connection();
  if (!connection.ok()) co_return;
  auto ignored = co_await connection.value()->command(std::move(zrem));
  (void)ignored;
}

Task<void> RedisTaskBackend::renew_claim(std::string raw_text) {
  RedisCommand zadd{"ZADD", processing_key_, "XX", Timestamp::now().epoch_seconds(), raw_text};
  auto connection = co_await this->connection();
  if (!connection.ok()) co_return;
  auto ignored = co_await connection.value()->command(std::move(zadd));
  (void)ignored;
}

Task<void> RedisTaskBackend::store_outcome(const ScheduledTask& task, const TaskStatus& status) {
  if (status.kind() != TaskStatus::Kind::kFailed) co_return;
  auto connection = co_await this->connection();
  if (!connection.ok()) co_return;
  ScheduledTask copy = task;
  copy.status = status;
  if (auto text = copy.to_record_text(); text.ok()) {
    RedisCommand rpush{"RPUSH", kFailedTasksKey, text.value()};
    auto ignored = co_await connection.value()->command(std::move(rpush));
    (void)ignored;
  }
}

Task<std::vector<DueTask>> RedisTaskBackend::claim_due_tasks() {
  const int64_t now = Timestamp::now().epoch_seconds();
  std::vector<DueTask> due;
  auto opened = co_await this->connection();
  if (!opened.ok()) co_return due;
  std::shared_ptr<RedisConnection> connection = std::move(opened).value();
  co_await requeue_zombies(connection, queue_key_, processing_key_, now);
  // One invocation first (an idle pass costs one round trip), then doubling rounds while every
  // invocation claims something.
  size_t round_size = 1;
  bool script_loaded = false;
  for (;;) {
    ClaimRound round = co_await claim_round(connection, queue_key_, processing_key_, now, round_size);
    for (std::string& text : round.members) {
      auto task = ScheduledTask::from_record_text(text);
      if (task.ok()) {
        due.push_back(DueTask{std::move(task).value(), std::move(text)});
      } else {
        co_await ack_task(std::move(text));  // an unreadable record is dropped, reported nowhere
      }
    }
    if (round.script_missing && !script_loaded) {
      script_loaded = true;  // loaded once per pass; a second refusal ends the claiming
      if (!co_await load_claim_script(connection)) break;
      continue;
    }
    if (round.exhausted) break;
    round_size = std::min(round_size * 2, kMaxClaimRound);
  }
  co_return due;
}

}  // namespace orvane
